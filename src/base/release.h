// ReleaseStack: resources register their release when acquired; release()
// (or the destructor) runs them in reverse order, once, ignoring failures.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tv {

class ReleaseStack {
 public:
  ReleaseStack() = default;
  ReleaseStack(const ReleaseStack&) = delete;
  ReleaseStack& operator=(const ReleaseStack&) = delete;
  ~ReleaseStack() { release(); }

  void push(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

  // Runs every registered release, newest first. An exception thrown by one
  // is swallowed and the rest still run.
  void release() noexcept {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      try {
        if (fn) fn();
      } catch (...) {
      }
    }
  }

  // Hands the registered releases to a new owner (and leaves this one empty).
  ReleaseStack(ReleaseStack&& o) noexcept : fns_(std::move(o.fns_)) { o.fns_.clear(); }

  ReleaseStack& operator=(ReleaseStack&& o) noexcept {
    if (this != &o) {
      release();
      fns_ = std::move(o.fns_);
      o.fns_.clear();
    }
    return *this;
  }

  std::size_t size() const { return fns_.size(); }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace tv
