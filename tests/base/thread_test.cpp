#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// A thread's object, which checks at its end that it is still what its
// thread left.
struct Probe {
  static constexpr std::uint64_t kIntact = 0x5eed'1e55'c0ff'ee00;
  static constexpr std::size_t kFill = 64;
  std::uint64_t canary = kIntact;
  std::vector<int> filled;
  ~Probe();
};

std::mutex probesMu;
std::vector<const Probe*> destroyed;
int broken = 0;

Probe::~Probe() {
  bool intact = canary == kIntact && filled.size() == kFill &&
                std::all_of(filled.begin(), filled.end(), [](int v) { return v == 7; });
  std::lock_guard lock(probesMu);
  destroyed.push_back(this);
  if (!intact) ++broken;
}

// Each thread gets an object of its own, the same at every use, destroyed
// once when the thread ends and intact until then. Another thread takes and
// gives back small blocks all the while, so that memory freed too early is
// soon written over. (A thread_local object is not intact there on MinGW:
// its storage is freed before its destructor runs.)
TEST(Thread, PerThreadObjectIsTheThreadsOwnAndIntactUntilTheThreadEnds) {
  static PerThread<Probe> probes;
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    std::vector<std::unique_ptr<char[]>> held(64);
    for (std::size_t i = 0; !stop; ++i) held[i % held.size()].reset(new char[8 + i % 64]);
  });
  constexpr int kRounds = 200;
  std::vector<const Probe*> used;
  int shared = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Probe* mine = nullptr;
    std::thread t([&] {
      Probe& p = probes.get();
      if (!p.filled.empty()) ++shared;  // another thread's
      p.filled.assign(Probe::kFill, 7);
      if (&probes.get() != &p) ++shared;
      mine = &p;
    });
    t.join();
    used.push_back(mine);
  }
  stop = true;
  churn.join();
  EXPECT_EQ(shared, 0);
  std::lock_guard lock(probesMu);
  EXPECT_EQ(destroyed, used);  // each one at its thread's end
  EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace tv
