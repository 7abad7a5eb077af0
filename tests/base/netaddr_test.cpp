#include <gtest/gtest.h>

#include "base/netaddr.h"

namespace tv {
namespace {

TEST(IpAddr, AcceptsStrictForms) {
  struct Case {
    const char* in;
    const char* canonical;
    bool v6;
  } cases[] = {
      {"10.89.0.2", "10.89.0.2", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"200::1", "200::1", true},
      {"0200:0:0:0:0:0:0:1", "200::1", true},
      {"::", "::", true},
      {"::1", "::1", true},
      {"::ffff:10.0.0.1", "::ffff:a00:1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
  };
  for (auto& c : cases) {
    auto a = IpAddr::parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->is6(), c.v6) << c.in;
    EXPECT_EQ(a->toString(), c.canonical) << c.in;
  }
}

TEST(IpAddr, RefusesEverythingElse) {
  for (auto bad : {"", "010.89.0.2", "1.2.3", "1.2.3.4.5", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "[200::1]", "200::1::2",
                   "1:2:3:4:5:6:7:8:9", "12345::1", "1:2:3:4:5:6:7:8::", ":1::2", "1::2:", "::ffff:010.0.0.1",
                   "200::1%", "g::1", "1.2.3.-4"}) {
    EXPECT_FALSE(IpAddr::parse(bad).has_value()) << bad;
  }
}

TEST(IpAddr, Classes) {
  EXPECT_TRUE(IpAddr::parse("3ff::1")->isOverlay());
  EXPECT_TRUE(IpAddr::parse("200::")->isOverlay());
  EXPECT_FALSE(IpAddr::parse("400::1")->isOverlay());
  EXPECT_FALSE(IpAddr::parse("1ff::1")->isOverlay());
  EXPECT_TRUE(IpAddr::parse("172.31.255.1")->isPrivate());
  EXPECT_FALSE(IpAddr::parse("172.32.0.1")->isPrivate());
  EXPECT_TRUE(IpAddr::parse("192.168.1.1")->isPrivate());
  EXPECT_TRUE(IpAddr::parse("127.3.0.1")->isLoopback());
  EXPECT_TRUE(IpAddr::parse("239.1.1.1")->isMulticast());
  EXPECT_TRUE(IpAddr::parse("0.0.0.0")->isUnspecified());
}

TEST(IpPrefix, ParseAndContains) {
  auto p = IpPrefix::parse("10.89.0.2/32");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->bits, 32);
  for (auto bad : {"10.89.0.2", "10.89.0.2/033", "10.89.0.2/33", "10.89.0.2/", "200::1%1/64", "10.0.0.1/-1"})
    EXPECT_FALSE(IpPrefix::parse(bad).has_value()) << bad;
  auto o = IpPrefix::parse("200::/7");
  EXPECT_TRUE(o->contains(*IpAddr::parse("3ff::1")));
  EXPECT_FALSE(o->contains(*IpAddr::parse("400::1")));
  EXPECT_TRUE(IpPrefix::parse("0.0.0.0/0")->contains(*IpAddr::parse("8.8.8.8")));
}

}  // namespace
}  // namespace tv
