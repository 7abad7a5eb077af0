// A process that holds keys writes no core file and is not dumpable.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "base/secrets.h"

namespace tv {
namespace {

TEST(Secrets, NoCoreFileAndNotDumpable) {
  ASSERT_TRUE(keepSecretsInProcess());
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);
  EXPECT_EQ(core.rlim_max, 0u);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

}  // namespace
}  // namespace tv
