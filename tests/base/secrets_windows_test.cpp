// A crash of a process that holds keys leaves no dump behind: it ends at once
// with the exception's code, before error reporting or a debugger sees it.
// (Under Wine the debugger that would otherwise start writes to the terminal,
// not to the child's own stderr, so the test cannot see it; it checks the
// error mode and that the crash ends the process with the exception's code.)
#include <windows.h>

#include <gtest/gtest.h>

#include "base/secrets.h"

namespace tv {
namespace {

constexpr DWORD kCrashCode = 0xE0000001u;

TEST(Secrets, ACrashEndsTheProcessWithoutADump) {
  ASSERT_TRUE(keepSecretsInProcess());
  EXPECT_NE(::GetErrorMode() & SEM_NOGPFAULTERRORBOX, 0u);
  EXPECT_NE(::GetErrorMode() & SEM_FAILCRITICALERRORS, 0u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)keepSecretsInProcess();
        ::RaiseException(kCrashCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
      },
      ::testing::ExitedWithCode(static_cast<int>(kCrashCode)), "");
}

}  // namespace
}  // namespace tv
