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
  // A lookup by the address or the subnet finds this key.
  EXPECT_EQ(bloomTransform(partialKeyForAddress(addressForKey(id->publicKey()))), bloomTransform(id->publicKey()));
  EXPECT_EQ(partialKeyForSubnet(sn), bloomTransform(id->publicKey()));
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, IdentityVectors,
    testing::Values(IdentityCase{"Zeros", "0000000000000000000000000000000000000000000000000000000000000000",
                                 "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29",
                                 "202:24ae:c219:8a4a:de94:eae2:b97e:ac87", "302:24ae:c219:8a4a::/64"},
                    IdentityCase{"Counting", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                 "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",
                                 "206:2f7c:2006:18f7:a0f1:4791:738c:5a1f", "306:2f7c:2006:18f7::/64"},
                    IdentityCase{"Rfc8032", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                                 "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                                 "200:514a:cffc:fa9d:ea90:5568:258:6d37", "300:514a:cffc:fa9d::/64"},
                    // Keys with 1, 7, 8, 9, 15 and 16 leading zero bits: the address
                    // bits start on and around byte boundaries.
                    IdentityCase{"LeadingZeroBits1", "0000000000000000000000000000000000000000000000000000000000000001",
                                 "4cb5abf6ad79fbf5abbccafcc269d85cd2651ed4b885b5869f241aedf0a5ba29",
                                 "201:cd29:5025:4a18:1029:510c:d40c:f658", "301:cd29:5025:4a18::/64"},
                    IdentityCase{"LeadingZeroBits7", "0000000000000000000000000000000000000000000000000000000000000036",
                                 "01e13e0d55b4c76645038ba310d51fb3c733a814a631d8083d205686121efb52",
                                 "207:1ec1:f2aa:4b38:99ba:fc74:5cef:2ae0", "307:1ec1:f2aa:4b38::/64"},
                    IdentityCase{"LeadingZeroBits8", "00000000000000000000000000000000000000000000000000000000000001e7",
                                 "00ddbb3846710fe79ca19473cc5e7f03b6bc1c9ef12204f171c183a0a3f810c7",
                                 "208:4489:8f73:1de0:30c6:bcd7:1867:4301", "308:4489:8f73:1de0::/64"},
                    IdentityCase{"LeadingZeroBits9", "000000000000000000000000000000000000000000000000000000000000034c",
                                 "004c096427ed8cf779d98f79290d3024b038b1dc4afedcef65de756819cba836",
                                 "209:cfda:6f60:49cc:2218:99c2:1b5b:cb3f", "309:cfda:6f60:49cc::/64"},
                    IdentityCase{"LeadingZeroBits15",
                                 "000000000000000000000000000000000000000000000000000000000001e0f0",
                                 "00010f81a1cf476e13e8a028ffac539a4fe98c896039aaaf7cde4be61e638480",
                                 "20f:f07e:5e30:b891:ec17:5fd7:53:ac65", "30f:f07e:5e30:b891::/64"},
                    IdentityCase{"LeadingZeroBits16",
                                 "00000000000000000000000000000000000000000000000000000000000b5d86",
                                 "00009ce8595ea09a80775219b0d2246388e4b41a9efd83148fc6018a6524c552",
                                 "210:c62f:4d42:beca:ff11:5bcc:9e5b:b738", "310:c62f:4d42:beca::/64"}),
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
