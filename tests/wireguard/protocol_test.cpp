// The building blocks: primitives against known values, the replay window,
// allowed-IPs matching, padding, message classification.
#include <gtest/gtest.h>

#include <cstring>

#include "base/text.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/noise.h"

namespace tv::wireguard {
namespace {

Key keyOf(const char* hex) {
  auto b = hexDecode(hex);
  Key k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

crypto::Span text(std::string_view s) { return bytesOf(s); }

TEST(Crypto, InitialChainingKeyAndHash) {
  Digest c0, h0;
  crypto::hash(c0, {text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  crypto::hash(h0, {c0, text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  EXPECT_EQ(hexEncode(c0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hexEncode(h0), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Crypto, KdfMatchesReferenceVector) {
  crypto::Bytes32 t1, t2, t3;
  crypto::kdf3(t1, t2, t3, text("test-key"), text("test-input"));
  auto h1 = hexEncode(t1), h2 = hexEncode(t2), h3 = hexEncode(t3);
  EXPECT_EQ(h1.substr(0, 8), "6f0e5ad3");
  EXPECT_EQ(h1.substr(57), "c41c633");
  EXPECT_EQ(h2.substr(0, 8), "df1194df");
  EXPECT_EQ(h2.substr(56), "fa371e8a");
  EXPECT_EQ(h3.substr(0, 8), "fac6e274");
  EXPECT_EQ(h3.substr(56), "a4d76c24");
  // Fewer outputs are the same prefix.
  crypto::Bytes32 u1, u2;
  crypto::kdf2(u1, u2, text("test-key"), text("test-input"));
  EXPECT_EQ(u1, t1);
  EXPECT_EQ(u2, t2);
}

TEST(Crypto, MacIsSixteenByteBlake2sNotATruncatedHash) {
  Mac m;
  crypto::mac(m, text("0123456789abcdef0123456789abcdef"), {text("message")});
  Digest d;
  crypto::hash(d, {text("message")});
  EXPECT_NE(std::vector<std::uint8_t>(m.begin(), m.end()), std::vector<std::uint8_t>(d.begin(), d.begin() + 16));
  Mac again;
  crypto::mac(again, text("0123456789abcdef0123456789abcdef"), {text("mes"), text("sage")});
  EXPECT_EQ(m, again);
}

TEST(Crypto, X25519Rfc7748AndLowOrderPoints) {
  Key a = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key b = keyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key pa, pb, s1, s2;
  crypto::publicKey(pa, a);
  crypto::publicKey(pb, b);
  EXPECT_EQ(hexEncode(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(crypto::x25519(s1, a, pb));
  ASSERT_TRUE(crypto::x25519(s2, b, pa));
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(hexEncode(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  Key zero{}, one{};
  one[0] = 1;
  EXPECT_FALSE(crypto::x25519(s1, a, zero));
  EXPECT_FALSE(crypto::x25519(s1, a, one));
}

TEST(Crypto, ReusedAeadContextMatchesOneShotAndRejectsTampering) {
  Key k;
  crypto::random(k.data(), k.size());
  crypto::Aead seal(k, crypto::Aead::Direction::seal), open(k, crypto::Aead::Direction::open);
  for (std::uint64_t counter : {0ULL, 1ULL, 2ULL, 0x0102030405060708ULL}) {
    std::vector<std::uint8_t> plain(100 + counter % 7, static_cast<std::uint8_t>(counter));
    std::vector<std::uint8_t> a(plain.size() + 16), b(plain.size() + 16);
    ASSERT_TRUE(seal.seal(a.data(), counter, plain.data(), plain.size()));
    crypto::aeadSeal(b.data(), k, counter, plain, {});
    EXPECT_EQ(a, b) << counter;
    std::vector<std::uint8_t> back(plain.size());
    ASSERT_TRUE(open.open(back.data(), counter, a.data(), a.size()));
    EXPECT_EQ(back, plain);
    a[3] ^= 1;
    EXPECT_FALSE(open.open(back.data(), counter, a.data(), a.size()));
    a[3] ^= 1;
    EXPECT_FALSE(open.open(back.data(), counter + 1, a.data(), a.size()));
  }
  // Empty plaintext: the tag only.
  std::uint8_t tag[16];
  ASSERT_TRUE(seal.seal(tag, 9, nullptr, 0));
  std::uint8_t none[1];
  EXPECT_TRUE(open.open(none, 9, tag, 16));
}

TEST(Crypto, XChaChaCookieSealing) {
  Key k;
  crypto::random(k.data(), k.size());
  std::uint8_t nonce[24] = {1, 2, 3};
  std::uint8_t cookie[16] = {9, 9, 9}, sealed[32], back[16];
  std::uint8_t ad[16] = {5};
  crypto::xaeadSeal(sealed, k, nonce, {cookie, 16}, {ad, 16});
  ASSERT_TRUE(crypto::xaeadOpen(back, k, nonce, {sealed, 32}, {ad, 16}));
  EXPECT_EQ(0, std::memcmp(back, cookie, 16));
  ad[0] ^= 1;
  EXPECT_FALSE(crypto::xaeadOpen(back, k, nonce, {sealed, 32}, {ad, 16}));
}

TEST(Protocol, Tai64nIsBigEndianWithWhitenedNanoseconds) {
  Clock::WallTime t{std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789)};
  std::uint8_t out[12];
  tai64n(t, out);
  EXPECT_EQ(hexEncode({out, 12}), "400000006553f10a"
                                  "07000000");
}

TEST(Protocol, ReplayWindow) {
  ReplayFilter f;
  EXPECT_TRUE(f.validate(0, kRejectAfterMessages));
  EXPECT_FALSE(f.validate(0, kRejectAfterMessages));
  EXPECT_TRUE(f.validate(10000, kRejectAfterMessages));
  EXPECT_TRUE(f.validate(10000 - 8128, kRejectAfterMessages));
  EXPECT_FALSE(f.validate(10000 - 8129, kRejectAfterMessages));
  EXPECT_TRUE(f.validate(9999, kRejectAfterMessages));
  EXPECT_FALSE(f.validate(9999, kRejectAfterMessages));
  // A far jump forgets everything behind the window, but not the jump itself.
  EXPECT_TRUE(f.validate(1000000, kRejectAfterMessages));
  EXPECT_FALSE(f.validate(1000000, kRejectAfterMessages));
  EXPECT_FALSE(f.validate(10000, kRejectAfterMessages));
  EXPECT_FALSE(f.validate(kRejectAfterMessages, kRejectAfterMessages));
}

TEST(Protocol, Padding) {
  struct Case {
    std::size_t len, mtu, pad;
  } cases[] = {{0, 1420, 0},    {47, 1420, 1},   {48, 1420, 0},   {84, 1420, 12}, {1419, 1420, 1},
               {1410, 1412, 2}, {1420, 1420, 0}, {1500, 1420, 0}, {33, 0, 15}};
  for (auto c : cases) EXPECT_EQ(paddingFor(c.len, c.mtu), c.pad) << c.len << "/" << c.mtu;
}

TEST(Protocol, ClassifyChecksTypeAndExactSize) {
  auto msg = [](std::uint8_t type, std::size_t size) {
    std::vector<std::uint8_t> m(size, 0);
    if (size) m[0] = type;
    return m;
  };
  EXPECT_EQ(classify(msg(1, 148)), kMessageInitiation);
  EXPECT_EQ(classify(msg(2, 92)), kMessageResponse);
  EXPECT_EQ(classify(msg(3, 64)), kMessageCookieReply);
  EXPECT_EQ(classify(msg(4, 32)), kMessageTransport);
  EXPECT_EQ(classify(msg(4, 1500)), kMessageTransport);
  EXPECT_FALSE(classify(msg(1, 149)));
  EXPECT_FALSE(classify(msg(2, 91)));
  EXPECT_FALSE(classify(msg(4, 31)));
  EXPECT_FALSE(classify(msg(5, 148)));
  auto reserved = msg(1, 148);
  reserved[1] = 1;  // the type is a 32-bit field
  EXPECT_FALSE(classify(reserved));
}

TEST(Protocol, FullHandshakeDerivesMatchingSessions) {
  Identity i, r;
  crypto::generatePrivateKey(i.priv);
  crypto::publicKey(i.pub, i.priv);
  crypto::generatePrivateKey(r.priv);
  crypto::publicKey(r.pub, r.priv);
  i.present = r.present = true;
  Handshake hi, hr;
  hi.remoteStatic = r.pub;
  hr.remoteStatic = i.pub;
  crypto::random(hi.presharedKey.data(), 32);
  hr.presharedKey = hi.presharedKey;
  hi.precompute(i);
  hr.precompute(r);
  std::uint8_t ts[12] = {0x40, 0, 0, 0, 0, 0, 0, 1};
  std::uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(createInitiation(i, hi, 7, ts, init));
  InitiationReader reader;
  ASSERT_TRUE(readInitiationStatic(r, init, reader));
  EXPECT_EQ(reader.remoteStatic, i.pub);
  ASSERT_TRUE(readInitiationTimestamp(hr, init, reader));
  EXPECT_EQ(0, std::memcmp(reader.timestamp.data(), ts, 12));
  acceptInitiation(hr, init, reader, {});
  ASSERT_TRUE(createResponse(hr, 9, resp));
  ASSERT_TRUE(consumeResponse(i, hi, resp));
  SessionKeys ki, kr;
  ASSERT_TRUE(deriveSession(hi, ki));
  ASSERT_TRUE(deriveSession(hr, kr));
  EXPECT_EQ(ki.send, kr.recv);
  EXPECT_EQ(ki.recv, kr.send);
  EXPECT_TRUE(ki.isInitiator);
  EXPECT_FALSE(kr.isInitiator);

  // A different preshared key on one side breaks the response.
  Handshake hi2, hr2;
  hi2.remoteStatic = r.pub;
  hr2.remoteStatic = i.pub;
  hr2.presharedKey[0] = 1;
  hi2.precompute(i);
  hr2.precompute(r);
  ASSERT_TRUE(createInitiation(i, hi2, 7, ts, init));
  InitiationReader reader2;
  ASSERT_TRUE(readInitiationStatic(r, init, reader2));
  ASSERT_TRUE(readInitiationTimestamp(hr2, init, reader2));
  acceptInitiation(hr2, init, reader2, {});
  ASSERT_TRUE(createResponse(hr2, 9, resp));
  EXPECT_FALSE(consumeResponse(i, hi2, resp));
}

TEST(AllowedIps, LongestPrefixAcrossFamiliesAndOwners) {
  AllowedIps t;
  int p1, p2, p3;
  auto pfx = [](const char* s) { return *IpPrefix::parse(s); };
  t.insert(pfx("0.0.0.0/0"), &p1);
  t.insert(pfx("10.0.0.0/8"), &p2);
  t.insert(pfx("10.1.2.77/24"), &p3);  // stored as 10.1.2.0/24
  t.insert(pfx("200::/7"), &p2);
  t.insert(pfx("200:1::1/128"), &p3);
  struct Case {
    const char* addr;
    const void* owner;
  } cases[] = {{"192.0.2.1", &p1}, {"10.9.9.9", &p2}, {"10.1.2.200", &p3},     {"10.1.3.1", &p2},
               {"200:1::1", &p3},  {"200:1::2", &p2}, {"2001:db8::1", nullptr}};
  for (auto c : cases) {
    auto ip = *IpAddr::parse(c.addr);
    EXPECT_EQ(t.lookup(ip.bytes().data(), ip.is6()), c.owner) << c.addr;
  }
  EXPECT_EQ(t.entriesFor(&p3), (std::vector<IpPrefix>{pfx("10.1.2.0/24"), pfx("200:1::1/128")}));
  // Moving a prefix to another owner; removing by owner.
  t.insert(pfx("10.0.0.0/8"), &p3);
  EXPECT_EQ(t.entriesFor(&p2), (std::vector<IpPrefix>{pfx("200::/7")}));
  t.removeByOwner(&p3);
  auto ip = *IpAddr::parse("10.1.2.3");
  EXPECT_EQ(t.lookup(ip.bytes().data(), false), &p1);
  t.remove(pfx("0.0.0.0/0"), &p2);  // not p2's: stays
  EXPECT_EQ(t.lookup(ip.bytes().data(), false), &p1);
  t.remove(pfx("0.0.0.0/0"), &p1);
  EXPECT_EQ(t.lookup(ip.bytes().data(), false), nullptr);
}

}  // namespace
}  // namespace tv::wireguard
