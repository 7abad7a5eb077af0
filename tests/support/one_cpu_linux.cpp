#include <sched.h>

#include "support/one_cpu.h"

namespace tv::test {

struct OneCpu::Before {
  cpu_set_t set;
  bool saved = false;
};

OneCpu::OneCpu() : before_(std::make_unique<Before>()) {
  if (sched_getaffinity(0, sizeof before_->set, &before_->set) != 0) return;
  before_->saved = true;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &before_->set)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

OneCpu::~OneCpu() {
  if (before_->saved) sched_setaffinity(0, sizeof before_->set, &before_->set);
}

}  // namespace tv::test
