#include "support/freed_secrets.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace tv::testing {
namespace {

constexpr std::size_t kMaxSecrets = 1024;

struct Watch {
  std::atomic<bool> armed{false};
  std::mutex mu;  // held while a block is searched, so stop() waits for searches under way
  std::vector<std::string> secrets;
  std::atomic<bool> found[kMaxSecrets];
};

Watch& watch() {
  static Watch* w = new Watch;  // never destroyed: deletes may come after exit began
  return *w;
}

void searchBlock(const void* p, std::size_t n) {
  auto& w = watch();
  if (!p || !w.armed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(w.mu);
  if (!w.armed.load(std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < w.secrets.size(); ++i) {
    const auto& s = w.secrets[i];
    if (n >= s.size() && memmem(p, n, s.data(), s.size())) w.found[i].store(true);
  }
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

FreedSecretWatch::FreedSecretWatch(std::vector<std::string> secrets) {
  if (secrets.size() > kMaxSecrets) throw std::invalid_argument("too many secrets");
  for (auto& s : secrets)
    if (s.size() < 8) throw std::invalid_argument("secret too short to search for");
  auto& w = watch();
  std::lock_guard lock(w.mu);
  if (w.armed.load()) throw std::logic_error("one watch at a time");
  w.secrets = std::move(secrets);
  for (auto& f : w.found) f.store(false);
  w.armed.store(true, std::memory_order_release);
}

FreedSecretWatch::~FreedSecretWatch() { (void)stop(); }

std::vector<std::string> FreedSecretWatch::stop() {
  auto& w = watch();
  std::vector<std::string> out;
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(w.mu);
    if (!w.armed.load()) return out;
    w.armed.store(false);
    secrets.swap(w.secrets);
  }
  for (std::size_t i = 0; i < secrets.size(); ++i)
    if (watch().found[i].load()) out.push_back(secrets[i]);
  return out;
}

std::string rawText(std::span<const unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> secretsLeftOnStack(const std::function<void()>& fn, const std::vector<std::string>& secrets) {
  if (secrets.size() > kMaxSecrets) throw std::invalid_argument("too many secrets");
  for (auto& s : secrets)
    if (s.size() < 8) throw std::invalid_argument("secret too short to search for");
  // Ample for the code under test and the sanitizers' own frames.
  constexpr std::size_t kStack = 8u << 20;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) throw std::runtime_error("no memory for the thread's stack");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kStack);
  struct Run {
    const std::function<void()>* fn;
    static void* start(void* arg) {
      (*static_cast<Run*>(arg)->fn)();
      return nullptr;
    }
  } run{&fn};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &Run::start, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::munmap(stack, kStack);
    throw std::runtime_error("cannot start the thread");
  }
  pthread_join(thread, nullptr);
  // The stack grows down from the top of the region: below the lowest page
  // the thread wrote to, it is still all zeros.
  constexpr std::size_t kPage = 4096;
  auto* base = static_cast<const unsigned char*>(stack);
  std::size_t from = 0;
  while (from + kPage <= kStack &&
         std::all_of(base + from, base + from + kPage, [](unsigned char c) { return c == 0; }))
    from += kPage;
  std::vector<std::string> out;
  for (const auto& s : secrets)
    if (memmem(base + from, kStack - from, s.data(), s.size())) out.push_back(s);
  ::munmap(stack, kStack);
  return out;
}

// Set by AddressSanitizer's runtime when it is linked in.
extern "C" [[gnu::weak]] int __asan_option_detect_stack_use_after_return;

bool stackSearchSeesOurFrames() {
  int* fakeStacks = &__asan_option_detect_stack_use_after_return;
  return fakeStacks == nullptr || *fakeStacks == 0;
}

}  // namespace tv::testing

// The program's allocation functions: malloc and free, with freed blocks
// searched while a watch is armed. The sized forms know the block's size; the
// others ask the allocator.
void* operator new(std::size_t n) { return tv::testing::allocate(n); }
void* operator new[](std::size_t n) { return tv::testing::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }

void operator delete(void* p) noexcept {
  if (p) tv::testing::searchBlock(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  if (p) tv::testing::searchBlock(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  tv::testing::searchBlock(p, n);
  std::free(p);
}
void operator delete[](void* p, std::size_t n) noexcept {
  tv::testing::searchBlock(p, n);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete[](p); }
