// Threads nobody joins, in a form that is sound with both thread libraries
// the programs are built with: glibc's, and MinGW-w64's winpthreads.
//
// - Detach a std::thread only while it certainly runs; otherwise start it
//   with startDetached. winpthreads frees the record of a thread detached
//   after its function returned at once, while the thread is still ending:
//   its exit callback, which runs later, then takes whichever thread's record
//   that is by then (another new thread's, or one made for the main thread):
//   it closes that thread's handles and puts the record back in the pool, so
//   two threads share one. Waits then hang on handles that were closed or
//   handed to something else. A thread that starts detached gives its record
//   back itself, after the last use.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tv {

namespace detail {
// Starts run(arg) on a new detached thread; throws std::system_error if it cannot.
void startDetachedThread(void* (*run)(void*), void* arg);
}  // namespace detail

// Runs f(args...) on a new thread that nobody joins, like std::thread(f,
// args...).detach(): f and the arguments are copied or moved to the thread
// and destroyed there, an exception that leaves f ends the program, and a
// thread that cannot be started throws std::system_error.
template <class F, class... Args>
void startDetached(F&& f, Args&&... args) {
  using Call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>;
  auto call = std::make_unique<Call>(std::forward<F>(f), std::forward<Args>(args)...);
  detail::startDetachedThread(
      [](void* p) noexcept -> void* {
        std::unique_ptr<Call> c(static_cast<Call*>(p));
        std::apply([](auto&&... a) { std::invoke(std::move(a)...); }, std::move(*c));
        return nullptr;
      },
      call.get());
  call.release();
}

}  // namespace tv
