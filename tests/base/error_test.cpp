#include <gtest/gtest.h>

#include "base/result.h"

namespace tv {
namespace {

constexpr ErrorKind kClosed{"closed"};

TEST(Error, WrapKeepsCauseAndCodes) {
  Error base = Error::windows(5, "Access is denied");
  Error wrapped = base.wrap("WFP DNS").wrap("запуск");
  EXPECT_EQ(wrapped.message(), "запуск: WFP DNS: Access is denied");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "WFP DNS: Access is denied");
  EXPECT_EQ(wrapped.windowsCode(), 5u);
  EXPECT_TRUE(wrapped.hasWindowsCode(5));
  EXPECT_FALSE(wrapped.hasWindowsCode(6));
  EXPECT_FALSE(wrapped.posixCode().has_value());
}

// A chain with two Windows codes: windowsCode() names the first one met,
// hasWindowsCode() finds each of them and nothing else.
TEST(Error, HasWindowsCodeLooksAtEveryLink) {
  Error exists = Error::windows(5010, "exists").wrap("CreateIpForwardEntry2");
  Error chain = Error::windows(87, "outer", exists).wrap("refresh");
  EXPECT_EQ(chain.windowsCode(), 87u);
  EXPECT_TRUE(chain.hasWindowsCode(87));
  EXPECT_TRUE(chain.hasWindowsCode(5010));
  EXPECT_FALSE(chain.hasWindowsCode(5));
  EXPECT_FALSE(Error("plain").wrap("x").hasWindowsCode(0));
}

TEST(Error, KindsAreFoundThroughTheChain) {
  Error e = Error("use of closed network connection", kClosed).wrapAs("read: use of closed network connection");
  EXPECT_TRUE(e.is(kClosed));
  EXPECT_FALSE(Error("other").is(kClosed));
  EXPECT_EQ(Error::posix(2).posixCode(), 2);
}

// A kind tells a caller which step failed without changing what is shown:
// the message stays, and so do the codes and kinds already in the chain.
TEST(Error, AsAddsAKindAndKeepsTheRest) {
  static constexpr ErrorKind kStep{"step"};
  Error e = Error::posix(13, "Permission denied").wrap("open").as(kStep);
  EXPECT_EQ(e.message(), "open: Permission denied");
  EXPECT_TRUE(e.is(kStep));
  EXPECT_EQ(e.posixCode(), 13);
  EXPECT_TRUE(Error("use of closed network connection", kClosed).as(kStep).is(kClosed));
  EXPECT_FALSE(Error("other").as(kClosed).is(kStep));
}

TEST(Result, ValueOrError) {
  Result<std::string> good = std::string("x");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "x");
  Result<std::string> bad = Error("плохо");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "плохо");
  Status st;
  EXPECT_TRUE(st.ok());
  st = Error("e");
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace tv
