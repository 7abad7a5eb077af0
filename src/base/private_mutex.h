// Windows only: named mutexes that no unprivileged process can take first.
//
// A mutex in Global\ or Local\ can be created by any process of the user
// (Global\ by any user): created first by another program, it makes ours
// report "already running" for ever, or fail with access denied. Ours live
// in the private namespace "Torvane" whose boundary holds the Administrators
// SID: only a process whose token has that SID enabled (an elevated one) can
// create or open the namespace, and a namespace of the same name with any
// other boundary is another namespace (learn.microsoft.com, "Object
// Namespaces"; CreatePrivateNamespaceW). The namespace itself may be opened
// by SYSTEM and Administrators only.
#pragma once

#include <string>

#include "base/result.h"

namespace tv {

struct PrivateMutex {
  void* handle = nullptr;  // the mutex (a HANDLE), to CloseHandle
  bool existed = false;    // somebody had made it already (ERROR_ALREADY_EXISTS)
};

// Creates or opens the mutex `name` in the namespace (made on first use and
// kept for the life of the process). Fails with the system's error, for one
// when the process is not elevated.
//
// A system without boundary descriptors (Wine 8 has none:
// CreateBoundaryDescriptorW fails there and AddSIDToBoundaryDescriptor is a
// stub) gets Global\Torvane-<name> instead, which is only as safe as before.
Result<PrivateMutex> createPrivateMutex(const std::wstring& name);
// Whether the private namespace is there (false on such a system).
bool privateNamespaceAvailable();

}  // namespace tv
