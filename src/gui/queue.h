// The only way from a background task to the window thread: callbacks queued
// here run on the window thread, in the order they were posted.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tv::gui {

class CallbackQueue {
 public:
  using Callback = std::function<void()>;
  static constexpr std::size_t kCapacity = 128;

  // wake is called (under the queue's lock, so it must not block or post)
  // after each callback that went in; it wakes the window thread.
  explicit CallbackQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  void setWake(std::function<void()> wake);

  // Any thread. Queues cb and wakes the window thread; drops it without
  // notice when the queue is full or no longer accepting. True when queued.
  bool post(Callback cb);

  // Window thread: stop accepting (the window is going away). Callbacks still
  // waiting are never run.
  void close();

  // Window thread: the oldest waiting callback, if any.
  std::optional<Callback> take();
  // Window thread: runs waiting callbacks until none is left (callbacks may
  // post more; those run too).
  void drain();

 private:
  std::mutex mu_;
  std::deque<Callback> items_;
  std::size_t capacity_;
  bool accepting_ = true;
  std::function<void()> wake_;
};

}  // namespace tv::gui
