#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/thread.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

TEST(Thread, StartDetachedRunsTheCallWithItsArgumentsMovedThere) {
  std::promise<int> sum;
  auto got = sum.get_future();
  startDetached([](std::promise<int> p, std::unique_ptr<int> a, int b) { p.set_value(*a + b); }, std::move(sum),
                std::make_unique<int>(40), 2);
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), 42);
}

}  // namespace
}  // namespace tv
