#include "base/private_mutex.h"

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <mutex>

namespace tv {
namespace {

constexpr const wchar_t* kNamespace = L"Torvane";
// Who may open the namespace: SYSTEM and Administrators ("GA" generic all).
constexpr const wchar_t* kNamespaceSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct Namespace {
  bool made = false;
  HANDLE handle = nullptr;
  DWORD error = 0;
  bool unsupported = false;  // no boundary descriptors on this system
};

Namespace makeNamespace() {
  HANDLE boundary = CreateBoundaryDescriptorW(kNamespace, 0);
  if (!boundary) return {true, nullptr, GetLastError(), true};
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) ||
      !AddSIDToBoundaryDescriptor(&boundary, admins)) {
    DWORD e = GetLastError();
    DeleteBoundaryDescriptor(boundary);
    return {true, nullptr, e};
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kNamespaceSddl, SDDL_REVISION_1, &sd, nullptr)) {
    DWORD e = GetLastError();
    DeleteBoundaryDescriptor(boundary);
    return {true, nullptr, e};
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE ns = CreatePrivateNamespaceW(&sa, boundary, kNamespace);
  DWORD e = ns ? 0 : GetLastError();
  // Another of our processes made it: open that one (same name, same boundary).
  if (!ns && e == ERROR_ALREADY_EXISTS) {
    ns = OpenPrivateNamespaceW(boundary, kNamespace);
    e = ns ? 0 : GetLastError();
  }
  LocalFree(sd);
  DeleteBoundaryDescriptor(boundary);
  return {true, ns, e};
}

std::mutex mu;
Namespace ns;

// Made on first use; kept open for the life of the process (a namespace
// goes when its last handle closes, and with it every name in it).
const Namespace& theNamespace() {
  std::lock_guard lk(mu);
  if (!ns.made || (!ns.handle && !ns.unsupported)) ns = makeNamespace();
  return ns;
}

}  // namespace

bool privateNamespaceAvailable() { return theNamespace().handle != nullptr; }

Result<PrivateMutex> createPrivateMutex(const std::wstring& name) {
  const Namespace& space = theNamespace();
  std::wstring full;
  if (space.handle) {
    full = std::wstring(kNamespace) + L"\\" + name;
  } else if (space.unsupported) {
    full = L"Global\\Torvane-" + name;
  } else {
    return Error::windows(space.error);
  }
  HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
  DWORD e = GetLastError();
  if (!h) return Error::windows(e);
  return PrivateMutex{h, e == ERROR_ALREADY_EXISTS};
}

}  // namespace tv
