#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/one_cpu.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsContextAndChildrenWithReason) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  auto grandchild = withTimeout(child.ctx, 1h);
  EXPECT_FALSE(grandchild.ctx.done());
  EXPECT_FALSE(grandchild.ctx.err().has_value());
  parent.cancel();
  for (auto* c : {&parent.ctx, &child.ctx, &grandchild.ctx}) {
    ASSERT_TRUE(c->done());
    EXPECT_EQ(c->err()->message(), "context canceled");
    EXPECT_TRUE(c->err()->is(kCanceled));
  }
  parent.cancel();  // again: harmless
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx.done());
  EXPECT_FALSE(parent.ctx.done());
}

TEST(Context, DeadlinePassesAndWakesWaiter) {
  auto c = withTimeout(Context::background(), 50ms);
  ASSERT_TRUE(c.ctx.deadline().has_value());
  EXPECT_TRUE(c.ctx.waitFor(10s));
  EXPECT_EQ(c.ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(c.ctx.err()->is(kDeadlineExceeded));
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto parent = withTimeout(Context::background(), 1s);
  auto child = withTimeout(parent.ctx, 1h);
  EXPECT_EQ(child.ctx.deadline(), parent.ctx.deadline());
  auto past = withDeadline(Context::background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.ctx.done());
  EXPECT_TRUE(past.ctx.err()->is(kDeadlineExceeded));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto parent = withCancel(Context::background());
  parent.cancel();
  auto child = withCancel(parent.ctx);
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(child.ctx.err()->is(kCanceled));
}

TEST(Context, OnDoneRunsOnceAndCanBeStopped) {
  auto c = withCancel(Context::background());
  std::atomic<int> runs{0}, stopped{0};
  c.ctx.onDone([&] { ++runs; });
  auto h = c.ctx.onDone([&] { ++stopped; });
  EXPECT_TRUE(h.stop());
  EXPECT_FALSE(h.stop());
  std::thread t([&] { c.cancel(); });
  t.join();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped, 0);
  // Registered after the end: runs at once.
  c.ctx.onDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.waitFor(1ms));
  EXPECT_FALSE(bg.deadline().has_value());
}

TEST(Context, AwaitDetachedGivesTheResultOrGivesUpWhenTheContextEnds) {
  auto got = awaitDetached<int>(Context::background(), [] { return Result<int>(7); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  auto failed = awaitDetached<int>(Context::background(), [] { return Result<int>(Error("lookup failed")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "lookup failed");

  // A call that blocks past the cancellation is left to finish on its own.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto stuck = awaitDetached<int>(ctx, [release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Result<int>(1);
  });
  canceller.join();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().is(kCanceled));
  release->store(true);
}

// Once a call has returned and its thread has ended, nothing of it stays
// with the caller's context, however long that context lives.
TEST(Context, AwaitDetachedLeavesNothingWithTheContextOnceItReturns) {
  // Moving a Held copies its token: every Held that is left counts.
  struct Held {
    std::shared_ptr<int> token;
    explicit Held(std::shared_ptr<int> t) : token(std::move(t)) {}
    Held(Held&& o) noexcept : token(o.token) {}
  };
  auto token = std::make_shared<int>(0);
  auto [ctx, cancel] = withCancel(Context::background());
  {
    auto got = awaitDetached<Held>(ctx, [token] { return Result<Held>(Held(token)); });
    ASSERT_TRUE(got);
  }
  // The call's thread lets go of its copies as it ends.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (token.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(token.use_count(), 1);
  cancel();
}

// Many calls whose work is done at once, from several threads held to one
// CPU, so that a call's thread often ends before the caller has moved on:
// each call gives its own result. (The thread of a call that ended that
// early once left the thread library's records mixed up, and later calls
// hung or the program crashed.)
TEST(Context, AwaitDetachedQuickCallsFromSeveralThreadsEachGiveTheirOwnResult) {
  test::OneCpu oneCpu;
  constexpr int kCallers = 4, kCalls = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &wrong] {
      for (int i = 0; i < kCalls && wrong == 0; ++i) {
        int want = c * kCalls + i;
        // A lost result fails the call instead of hanging the test.
        auto limit = withTimeout(Context::background(), std::chrono::seconds(30));
        auto got = awaitDetached<int>(limit.ctx, [want] { return Result<int>(want); });
        if (!got || *got != want) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tv
