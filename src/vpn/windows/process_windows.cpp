#include <windows.h>

#include <memory>
#include <thread>

#include "vpn/windows/process.h"

namespace tv::vpn::win {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Error lastError(const char* what) { return Error::windows(GetLastError()).wrap(what); }

// Only the pipe's write end and the input go to the child, not every
// inheritable handle that other threads of this process happen to hold.
class HandleList {
 public:
  bool init(HANDLE* handles, std::size_t n) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return false;
    }
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, n * sizeof(HANDLE), nullptr,
                                     nullptr);
  }
  ~HandleList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      // Backslashes before the closing quote are doubled.
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  // The program name is read up to the closing quote, without escapes; a
  // path cannot contain a quote.
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  for (const auto& a : args) line += L" " + quoteArgument(a);
  return line;
}

Status runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                 std::string& output) {
  output.clear();
  if (ctx.done()) return *ctx.err();

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return lastError("CreatePipe");
  Handle reader(readEnd), writer(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  Handle input(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (input.get() == INVALID_HANDLE_VALUE) return lastError("CreateFileW");

  HANDLE inherited[] = {writeEnd, input.get()};
  HandleList handles;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (handles.init(inherited, 2)) {
    si.lpAttributeList = handles.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // The job takes the child's own children along when it is terminated or
  // closed.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return lastError("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring line = commandLine(program, args);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                      &pi))
    return lastError("CreateProcessW");
  Handle process(pi.hProcess), thread(pi.hThread);
  bool inJob = AssignProcessToJobObject(job.get(), pi.hProcess);
  ResumeThread(pi.hThread);
  thread.reset();
  writer.reset();  // the child holds the only write end now
  input.reset();

  std::string collected;
  std::thread drain([&collected, h = readEnd] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) collected.append(buf, n);
  });

  // The event outlives this call if the context ends while we return.
  auto cancelEvent = std::shared_ptr<void>(CreateEventW(nullptr, TRUE, FALSE, nullptr), HandleCloser{});
  auto onDone = ctx.onDone([cancelEvent] { SetEvent(cancelEvent.get()); });
  HANDLE waits[] = {pi.hProcess, cancelEvent.get()};
  DWORD woke = WaitForMultipleObjects(cancelEvent ? 2 : 1, waits, FALSE, INFINITE);
  bool killed = woke == WAIT_OBJECT_0 + 1;
  if (killed) {
    if (!inJob || !TerminateJobObject(job.get(), 1)) TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  onDone.stop();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // Whatever the program left running would hold the pipe open.
  if (inJob) TerminateJobObject(job.get(), 1);
  drain.join();
  output = std::move(collected);

  if (killed) return *ctx.err();
  if (code != 0) return Error("exit status " + std::to_string(code));
  return {};
}

}  // namespace tv::vpn::win
