// Threads nobody joins, and objects of one thread, in forms that are sound
// with both thread libraries the programs are built with: glibc's, and
// MinGW-w64's winpthreads, under which GCC emulates thread-local storage.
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
// - Keep nothing with a destructor in a thread_local: use PerThread. With
//   emulated TLS a thread's thread_local storage is freed before the
//   destructors of the objects in it run, so they run on freed memory.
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

// One T for each thread that asks for it, made by its first get() on that
// thread and destroyed when that thread ends. Meant for static storage: the
// key is never given back, so a thread that ends after static destruction
// still destroys its own T.
template <class T>
class PerThread {
 public:
  PerThread() {
    if (int rc = pthread_key_create(&key_, &destroy); rc != 0)
      throw std::system_error(rc, std::generic_category(), "pthread_key_create");
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& get() {
    if (auto* t = static_cast<T*>(pthread_getspecific(key_))) return *t;
    auto t = std::make_unique<T>();
    if (int rc = pthread_setspecific(key_, t.get()); rc != 0)
      throw std::system_error(rc, std::generic_category(), "pthread_setspecific");
    return *t.release();
  }

 private:
  static void destroy(void* p) { delete static_cast<T*>(p); }
  pthread_key_t key_;
};

}  // namespace tv
