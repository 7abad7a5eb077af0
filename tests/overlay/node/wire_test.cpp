// Byte-exact encodings of the link handshake, frames, router messages and
// Bloom filters, from captures of real nodes.
#include <gtest/gtest.h>

#include "base/text.h"
#include "overlay/node/bloom.h"
#include "overlay/node/handshake.h"
#include "overlay/node/wire.h"

namespace tv::overlay {
namespace {

Bytes hx(std::string_view h) {
  std::string s;
  for (char c : h)
    if (c != ' ' && c != '\n') s.push_back(c);
  auto b = hexDecode(s);
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}

Identity zeroIdentity() { return *Identity::fromSeed(Bytes(32, 0)); }

TEST(Uvarint, EncodesAndDecodesTheEdges) {
  struct Case {
    std::uint64_t v;
    const char* hex;
  };
  for (auto c : {Case{0, "00"}, Case{1, "01"}, Case{127, "7f"}, Case{128, "8001"}, Case{131070, "feff07"},
                 Case{~std::uint64_t{0}, "ffffffffffffffffff01"}}) {
    Bytes b;
    putUvarint(b, c.v);
    EXPECT_EQ(hexEncode(b), c.hex);
    std::uint64_t v;
    EXPECT_EQ(readUvarint(b, v), b.size());
    EXPECT_EQ(v, c.v);
  }
  std::uint64_t v;
  EXPECT_EQ(readUvarint(hx("ffffffffffffffffff02"), v), 0u);  // overflow
  EXPECT_EQ(readUvarint(hx("8080"), v), 0u);                  // truncated
  EXPECT_EQ(readUvarint(hx("8100"), v), 2u);                  // non-minimal is accepted
  EXPECT_EQ(v, 1u);
}

TEST(Meta, OurHeaderIsByteIdenticalToTheRealNodes) {
  auto id = zeroIdentity();
  Bytes want = hx("6d657461 0075 0000 0002 0000 0001 0002 0005 0002 0020"
                  "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"
                  "0003 0001 00"
                  "f7612e335683e60bf09b5fd407d1154d877d7de1d0e0321a110734b30a77bf8c"
                  "6a03dde9571c7f7fafca4b09890695c97bc2126e95dcc657d0fe5d5229fe080c");
  EXPECT_EQ(hexEncode(encodeMeta(id, 0, "")), hexEncode(want));
  EXPECT_EQ(hexEncode(metaHash(id.publicKey(), "")),
            "10d41ad57be310eac338e0c531b10f8dc49196a96b05d439ae86d0a4c917f4db"
            "afa70c91b55832c27ace3e4f4fa320828624ae65fe4d3c248ef936e4fd3a96d2");
}

TEST(Meta, DecodeChecksMagicLengthPasswordAndVersion) {
  auto id = zeroIdentity();
  Bytes h = encodeMeta(id, 7, "hunter2");
  ASSERT_EQ(h.size(), 123u);
  auto len = metaRemaining(std::span(h).first(6));
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 117u);
  auto rest = std::span(h).subspan(6);
  auto m = decodeMeta(rest, "hunter2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->key, id.publicKey());
  EXPECT_EQ(m->priority, 7);
  auto wrong = decodeMeta(rest, "other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "password does not match remote side");

  Bytes notMeta = h;
  notMeta[0] = 'M';
  EXPECT_EQ(metaRemaining(std::span(notMeta).first(6)).error().message(),
            "invalid handshake, remote side is not Yggdrasil");
  Bytes shortLen = hx("6d657461 003f");
  EXPECT_EQ(metaRemaining(shortLen).error().message(), "invalid handshake length");

  // A signed header from version 0.4 is refused by version.
  Bytes tlv = hx("0000 0002 0000 0001 0002 0004 0002 0020");
  tlv.insert(tlv.end(), id.publicKey().begin(), id.publicKey().end());
  auto sig = id.sign(metaHash(id.publicKey(), ""));
  tlv.insert(tlv.end(), sig.begin(), sig.end());
  auto old = decodeMeta(tlv, "");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "remote node incompatible version (local 0.5, remote 0.4)");
}

TEST(Frames, CapturedMessagesRoundTrip) {
  // SigReq: N=12, seq 2, a 10-byte nonce.
  Bytes f = hx("0c 02 02 edf8b2cff6f5c7c1ea01");
  FrameReader r;
  r.feed(f);
  auto fr = r.next();
  ASSERT_TRUE(fr);
  EXPECT_EQ((*fr)[0], 2);
  auto req = SigReq::decode(std::span(*fr).subspan(1));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->seq, 2u);
  EXPECT_EQ(hexEncode(encodeFrame(MsgType::sigReq, *req)), hexEncode(f));

  // Empty Bloom filter.
  Bloom empty;
  Bytes eb;
  empty.encode(eb);
  EXPECT_EQ(hexEncode(makeFrame(MsgType::bloom, eb)), "2105" + std::string(32, 'f') + std::string(32, '0'));

  // Keepalive.
  EXPECT_EQ(hexEncode(makeFrame(MsgType::keepalive, Bytes{})), "0101");
}

TEST(Frames, TrafficFromTheCaptureDecodes) {
  // path [] (to the root), from [2], watermark 1, then the session payload.
  Key a{}, b{};
  a.fill(0xc8);
  b.fill(0x03);
  Bytes body = hx("00 0200");
  body.insert(body.end(), a.begin(), a.end());
  body.insert(body.end(), b.begin(), b.end());
  body.push_back(0x01);
  body.push_back(0x01);
  body.insert(body.end(), 192, 0xab);
  auto t = Traffic::decode(body);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->path.empty());
  EXPECT_EQ(t->from, Path{2});
  EXPECT_EQ(t->watermark, 1u);
  EXPECT_EQ(t->payload.size(), 193u);
  Bytes again;
  t->encode(again);
  EXPECT_EQ(again, body);
}

TEST(Frames, MessagesRoundTripAndRejectTrailingOrMissingBytes) {
  Key k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  Signature s{};
  s.fill(9);
  std::vector<std::pair<MsgType, Bytes>> msgs;
  auto add = [&](MsgType t, const auto& m) {
    Bytes b;
    m.encode(b);
    msgs.emplace_back(t, b);
  };
  add(MsgType::sigReq, SigReq{5, 1ull << 63});
  add(MsgType::sigRes, SigRes{5, 77, 3, s});
  add(MsgType::announce, Announce{k1, k2, SigRes{5, 77, 3, s}, s});
  add(MsgType::lookup, PathLookup{k1, k2, Path{1, 300, 2}});
  add(MsgType::notify, PathNotify{Path{4}, 3, k1, k2, 1797317492, Path{}, s});
  add(MsgType::broken, PathBroken{Path{1, 1}, kNoWatermark, k1, k2});
  for (auto& [t, b] : msgs) {
    auto check = [&](std::span<const std::uint8_t> body) -> bool {
      switch (t) {
        case MsgType::sigReq:
          return SigReq::decode(body).has_value();
        case MsgType::sigRes:
          return SigRes::decode(body).has_value();
        case MsgType::announce:
          return Announce::decode(body).has_value();
        case MsgType::lookup:
          return PathLookup::decode(body).has_value();
        case MsgType::notify:
          return PathNotify::decode(body).has_value();
        case MsgType::broken:
          return PathBroken::decode(body).has_value();
        default:
          return false;
      }
    };
    EXPECT_TRUE(check(b)) << int(t);
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_FALSE(check(longer)) << int(t);
    EXPECT_FALSE(check(std::span(b).first(b.size() - 1))) << int(t);
  }
}

TEST(Frames, ReaderSplitsStreamsAndStopsOnBadLengths) {
  FrameReader r;
  Bytes two = hx("0101 0101");
  r.feed(std::span(two).first(1));
  EXPECT_FALSE(r.next());
  r.feed(std::span(two).subspan(1));
  EXPECT_TRUE(r.next());
  EXPECT_TRUE(r.next());
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.error(), FrameReader::Error::none);

  // Read where they lie: a frame cut by the end of the read is kept by the
  // reader, so the read buffer may be reused once nothing more comes out.
  FrameReader v;
  Bytes read = hx("0201aa 0301");
  v.feedView(read);
  auto first = v.nextView();
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->begin(), first->end()), hx("01aa"));
  EXPECT_FALSE(v.nextView());
  read = hx("bbcc 0101");
  v.feedView(read);
  auto second = v.nextView();
  ASSERT_TRUE(second);
  EXPECT_EQ(Bytes(second->begin(), second->end()), hx("01bbcc"));
  auto third = v.nextView();
  ASSERT_TRUE(third);
  EXPECT_EQ(Bytes(third->begin(), third->end()), hx("01"));
  EXPECT_FALSE(v.nextView());
  EXPECT_EQ(v.error(), FrameReader::Error::none);

  FrameReader empty;
  empty.feed(hx("00"));
  EXPECT_FALSE(empty.next());
  EXPECT_EQ(empty.error(), FrameReader::Error::empty);

  FrameReader big;
  Bytes n;
  putUvarint(n, kMaxFrameSize + 1);
  big.feed(n);
  EXPECT_FALSE(big.next());
  EXPECT_EQ(big.error(), FrameReader::Error::oversized);

  FrameReader max;
  Bytes m;
  putUvarint(m, kMaxFrameSize);
  m.resize(m.size() + kMaxFrameSize, 9);
  max.feed(m);
  auto f = max.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), kMaxFrameSize);
}

TEST(Bloom, MurmurAndBitPositionsMatchTheReference) {
  auto h = murmur3x64(bytesOf("hello"));
  EXPECT_EQ(h[0], 0xcbd8a7b341bd9b02ULL);
  EXPECT_EQ(h[1], 0x5b1e906a48ae1d19ULL);

  Key k{};
  auto kb = hx("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  std::copy(kb.begin(), kb.end(), k.begin());
  auto x = bloomTransform(k);
  auto a = murmur3x64(x);
  EXPECT_EQ(a[0], 0x70294bf79eb5412cULL);
  EXPECT_EQ(a[1], 0x552cbee8e519e82aULL);
  auto loc = Bloom::locations(x);
  EXPECT_EQ(loc, (std::array<std::uint32_t, 8>{300, 606, 5524, 5531, 4888, 2862, 7780, 1927}));

  Bloom b;
  b.addKey(k);
  Bytes body;
  b.encode(body);
  EXPECT_EQ(body.size(), 88u);
  EXPECT_EQ(makeFrame(MsgType::bloom, body)[0], 0x59);
  auto back = Bloom::decode(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  EXPECT_TRUE(back->testKey(k));
  Key other = k;
  other[0] ^= 0x80;
  EXPECT_FALSE(back->testKey(other));
}

TEST(Bloom, DecodeRejectsContradictoryFlagsAndBadLengths) {
  Bloom full;
  for (std::uint32_t i = 0; i < 64; ++i) full.add(Bytes{std::uint8_t(i)});
  Bytes body;
  full.encode(body);
  EXPECT_TRUE(Bloom::decode(body));
  Bytes both = body;
  both[0] |= 0x80;
  both[16] |= 0x80;
  EXPECT_FALSE(Bloom::decode(both));
  Bytes trailing = body;
  trailing.push_back(0);
  EXPECT_FALSE(Bloom::decode(trailing));
  EXPECT_FALSE(Bloom::decode(std::span(body).first(body.size() - 1)));
  EXPECT_FALSE(Bloom::decode(std::span(body).first(31)));
}

}  // namespace
}  // namespace tv::overlay
