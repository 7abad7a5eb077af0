#include "gui/queue.h"

namespace tv::gui {

void CallbackQueue::setWake(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

bool CallbackQueue::post(Callback cb) {
  std::lock_guard lk(mu_);
  if (!accepting_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(cb));
  if (wake_) wake_();
  return true;
}

void CallbackQueue::close() {
  std::lock_guard lk(mu_);
  accepting_ = false;
}

std::optional<CallbackQueue::Callback> CallbackQueue::take() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  auto cb = std::move(items_.front());
  items_.pop_front();
  return cb;
}

void CallbackQueue::drain() {
  while (auto cb = take()) (*cb)();
}

}  // namespace tv::gui
