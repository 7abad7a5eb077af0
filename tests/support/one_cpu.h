// Runs threads on one CPU, so that they take turns: a thread is then often
// stopped between two steps that on an idle machine follow each other at
// once, as on a loaded one.
#pragma once

#include <memory>

namespace tv::test {

// While it lives, the calling thread and the threads started from it (on
// Windows every thread of the process) run on one of the CPUs they had.
class OneCpu {
 public:
  OneCpu();
  ~OneCpu();
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  struct Before;  // the CPUs allowed before
  std::unique_ptr<Before> before_;
};

}  // namespace tv::test
