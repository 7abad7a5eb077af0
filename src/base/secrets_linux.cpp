#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "base/secrets.h"

namespace tv {

Status keepSecretsInProcess() {
  // No core file: a crash of a probing client would otherwise leave its
  // WireGuard and overlay keys on disk.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Error::posix(errno);
  // Not dumpable: no core file by any other route, and /proc/PID/mem and
  // ptrace are closed to other processes of the same user.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::posix(errno);
  return {};
}

}  // namespace tv
