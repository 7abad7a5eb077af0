// Identity, address and Bloom-transform vectors checked against the real node.
#include <gtest/gtest.h>

#include "base/netaddr.h"
#include "base/text.h"
#include "overlay/node/identity.h"

namespace tv::overlay {
namespace {

Key keyFromHex(std::string_view h) {
  Key k{};
  auto b = hexDecode(h);
  EXPECT_TRUE(b && b->size() == 32);
  if (b) std::copy(b->begin(), b->end(), k.begin());
  return k;
}

struct IdentityCase {
  const char* name;
  const char* seed;
  const char* pub;
  const char* address;
  const char* subnet;
};

class IdentityVectors : public testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityVectors, KeyAddressAndSubnetMatchTheRealNode) {
  const auto& c = GetParam();
  auto seed = hexDecode(c.seed);
  ASSERT_TRUE(seed);
  auto id = Identity::fromSeed(*seed);
  ASSERT_TRUE(id);
  EXPECT_EQ(hexEncode(id->publicKey()), c.pub);
  EXPECT_EQ(IpAddr::v6(addressForKey(id->publicKey())).toString(), c.address);
  auto sn = subnetForKey(id->publicKey());
  std::array<std::uint8_t, 16> full{};
  std::copy(sn.begin(), sn.end(), full.begin());
  EXPECT_EQ(IpAddr::v6(full).toString() + "/64", c.subnet);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, IdentityVectors,
    testing::Values(
        IdentityCase{"Zeros", "0000000000000000000000000000000000000000000000000000000000000000",
                     "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29",
                     "202:24ae:c219:8a4a:de94:eae2:b97e:ac87", "302:24ae:c219:8a4a::/64"},
        IdentityCase{"Counting", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                     "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",
                     "206:2f7c:2006:18f7:a0f1:4791:738c:5a1f", "306:2f7c:2006:18f7::/64"},
        IdentityCase{"Rfc8032", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                     "200:514a:cffc:fa9d:ea90:5568:258:6d37", "300:514a:cffc:fa9d::/64"}),
    [](const testing::TestParamInfo<IdentityCase>& i) { return std::string(i.param.name); });

TEST(Identity, PartialKeysKeepOnlyTheBitsTheAddressFixes) {
  Key k = keyFromHex("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  EXPECT_EQ(hexEncode(partialKeyForAddress(addressForKey(k))),
            "3b6a27bcceb6a42d62a3a8d02a6f1fffffffffffffffffffffffffffffffffff");
  EXPECT_EQ(hexEncode(bloomTransform(k)), "3b6a27bcceb6bfffffffffffffffffffffffffffffffffffffffffffffffffff");
  EXPECT_EQ(partialKeyForSubnet(subnetForKey(k)), bloomTransform(k));
  // The transform of a partial key is itself: lookups by address match.
  EXPECT_EQ(bloomTransform(partialKeyForAddress(addressForKey(k))), bloomTransform(k));
}

TEST(Identity, RejectsSeedsOfOtherLengths) {
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) EXPECT_FALSE(Identity::fromSeed(Bytes(n, 1))) << n;
}

TEST(Identity, SignaturesVerifyOnlyForTheSignedBytes) {
  auto id = Identity::fromSeed(Bytes(32, 7));
  ASSERT_TRUE(id);
  Bytes msg = {1, 2, 3};
  auto sig = id->sign(msg);
  EXPECT_TRUE(verifySignature(id->publicKey(), msg, sig));
  msg[0] ^= 1;
  EXPECT_FALSE(verifySignature(id->publicKey(), msg, sig));
}

}  // namespace
}  // namespace tv::overlay
