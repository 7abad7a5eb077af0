// The helper programs we start (nft, resolvectl, ip) see only their standard
// streams: a descriptor of ours opened without close-on-exec does not leak.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vpn/linux/process.h"

namespace tv::vpn::sys {
namespace {

TEST(Process, ChildGetsOnlyItsStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 3);
  auto sh = findProgram("sh");
  ASSERT_TRUE(sh);
  std::string probe = "for fd in 0 1 2 " + std::to_string(leaky) +
                      "; do if [ -e /proc/self/fd/$fd ]; then echo open $fd; else echo closed $fd; fi; done";
  auto out = runProgram(Context::background(), *sh, {"-c", probe});
  ::close(leaky);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "open 0\nopen 1\nopen 2\nclosed " + std::to_string(leaky) + "\n");
}

}  // namespace
}  // namespace tv::vpn::sys
