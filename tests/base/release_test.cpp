#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/once.h"
#include "base/release.h"

namespace tv {
namespace {

TEST(ReleaseStack, ReverseOrderIgnoringFailuresOnEveryExit) {
  std::string order;
  {
    ReleaseStack rs;
    rs.push([&] { order += "a"; });
    rs.push([&] {
      order += "b";
      throw std::runtime_error("ignored");
    });
    rs.push([&] { order += "c"; });
  }
  EXPECT_EQ(order, "cba");

  order.clear();
  ReleaseStack outer;
  {
    ReleaseStack inner;
    inner.push([&] { order += "x"; });
    outer = std::move(inner);  // ownership passes on success
  }
  EXPECT_EQ(order, "");
  outer.release();
  outer.release();
  EXPECT_EQ(order, "x");
}

TEST(Once, OnlyOneClaimAcrossThreads) {
  OnceFlag flag;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (flag.claim()) ++winners;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(flag.done());

  Once once;
  int calls = 0;
  once.call([&] { ++calls; });
  once.call([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tv
