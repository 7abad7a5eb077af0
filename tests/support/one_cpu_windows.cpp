#include <windows.h>

#include "support/one_cpu.h"

namespace tv::test {

struct OneCpu::Before {
  DWORD_PTR mask = 0;
};

OneCpu::OneCpu() : before_(std::make_unique<Before>()) {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return;
  if (SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1))) before_->mask = process;
}

OneCpu::~OneCpu() {
  if (before_->mask) SetProcessAffinityMask(GetCurrentProcess(), before_->mask);
}

}  // namespace tv::test
