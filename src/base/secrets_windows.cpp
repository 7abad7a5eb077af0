#include <windows.h>

#include "base/secrets.h"

namespace tv {
namespace {

// A crash ends the process here, with the exception's code as its exit code,
// before Windows Error Reporting (or a just-in-time debugger registered for
// all programs) could write a dump of its memory, keys included.
LONG WINAPI endWithoutDump(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// What Linux gets from RLIMIT_CORE and PR_SET_DUMPABLE: no dump after a
// crash. Reading our memory needs PROCESS_VM_READ, which the default process
// DACL gives only to the same user, and which an elevated process (the
// program and the command line run as administrator) refuses to that user's
// non-elevated processes by its integrity level; so that is left as it is.
Status keepSecretsInProcess() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(endWithoutDump);
  return {};
}

}  // namespace tv
