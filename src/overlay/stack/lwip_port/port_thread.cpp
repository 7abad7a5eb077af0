// lwIP port: the clock and the check that lwIP is entered only on its own
// thread (the overlay core thread marks itself with tv_lwip_mark_core_thread).
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include "lwip/opt.h"
#include "lwip/sys.h"
}

namespace {
thread_local bool onCoreThread = false;
}

extern "C" void tv_lwip_mark_core_thread(void) { onCoreThread = true; }

extern "C" void tv_lwip_assert_core(void) {
  if (!onCoreThread) {
    std::fputs("lwIP entered outside its thread\n", stderr);
    std::abort();
  }
}

extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
