// Starts a program and waits for its visible top-level window of a class,
// then closes that window and waits for the program to end: how the
// installer's test sees that an installed program starts. Exits 0 when the
// window appeared and the program then ended with 0; prints what went wrong
// otherwise.
//
//   start_check.exe PROGRAM CLASS
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
  DWORD pid;
  const wchar_t* cls;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<Search*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  if (pid == s->pid && IsWindowVisible(w) && std::wstring(cls) == s->cls) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: start_check PROGRAM CLASS\n");
    return 2;
  }
  std::wstring cmd = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start the program: error %lu\n", GetLastError());
    return 1;
  }
  Search s{pi.dwProcessId, argv[2]};
  // A generous bound: Wine on a loaded machine is slow.
  for (int i = 0; i < 1200 && !s.found; ++i) {
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
    EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
  }
  int rc = 0;
  if (!s.found) {
    std::fprintf(stderr, "no window of the class appeared\n");
    TerminateProcess(pi.hProcess, 99);
    rc = 1;
  } else {
    PostMessageW(s.found, WM_CLOSE, 0, 0);
    DWORD code = 1;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "the program did not end after WM_CLOSE\n");
      TerminateProcess(pi.hProcess, 99);
      rc = 1;
    } else if (GetExitCodeProcess(pi.hProcess, &code) && code != 0) {
      std::fprintf(stderr, "the program ended with %lu\n", code);
      rc = 1;
    }
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return rc;
}
