// A DLL that only says it was loaded: on process attach it creates the file
// named by TORVANE_TEST_MARKER. Named as an OpenSSL provider and engine in a
// configuration file, it shows whether a program loads modules the
// environment names.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"TORVANE_TEST_MARKER", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return TRUE;
}

// What OpenSSL looks up in a provider module; never reached when the module
// is loaded only to be refused.
extern "C" __declspec(dllexport) int OSSL_provider_init(const void*, const void*, const void**, void**) { return 0; }
