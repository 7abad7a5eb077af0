// The logon task through the Task Scheduler's COM interface (taskschd).
#include <windows.h>
// after windows.h
#include <oleauto.h>
#include <shellapi.h>
#include <taskschd.h>

#include <utility>
#include <vector>

#include "base/text.h"
#include "gui/autostart.h"

namespace tv::gui::autostart {
namespace {

// ILogonTrigger, which Debian's MinGW headers lack: ITrigger and four
// methods, in the order and with the IID of the Windows SDK's taskschd.h.
struct LogonTrigger : public ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};
constexpr GUID kIidLogonTrigger = {0x72dade38, 0xfae4, 0x4b3e, {0xba, 0xf4, 0x5d, 0x00, 0x9a, 0xf0, 0x2b, 0x1c}};

template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(std::string_view s) : b_(SysAllocString(toWide(s).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  explicit Variant(std::string_view s) : Variant() {
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(toWide(s).c_str());
  }
  explicit Variant(long n) : Variant() {
    v_.vt = VT_I4;
    v_.lVal = n;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  operator VARIANT() const { return v_; }

 private:
  VARIANT v_;
};

std::string fromBstr(BSTR b) { return b ? fromWide(std::wstring_view(b, SysStringLen(b))) : std::string(); }

// The HRESULT of a failed call, as an error (its system text).
Status check(HRESULT hr) {
  if (SUCCEEDED(hr)) return {};
  return Error::windows(static_cast<std::uint32_t>(hr));
}

bool notFound(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// A COM apartment on this thread for the life of the object.
class Apartment {
 public:
  Apartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // Another apartment kind already on the thread still lets us work.
  HRESULT result() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

class ComScheduler final : public TaskScheduler {
 public:
  Status open() {
    if (auto st = check(apartment_.result()); !st) return st;
    if (auto st = check(
            CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService, service_.putVoid()));
        !st)
      return st;
    Variant none;
    return check(service_->Connect(none, none, none, none));
  }

  Status save(const LogonTask& task) override {
    Com<ITaskFolder> folder;
    if (auto st = makeFolder(task.folder, folder); !st) return st;
    Com<ITaskDefinition> def;
    if (auto st = build(task, def); !st) return st;
    Com<IRegisteredTask> registered;
    Variant user(task.user), none;
    return check(folder->RegisterTaskDefinition(Bstr(task.name), def.get(), TASK_CREATE_OR_UPDATE, user, none,
                                                TASK_LOGON_INTERACTIVE_TOKEN, none, registered.put()));
  }

  Status remove(std::string_view folderPath, std::string_view name) override {
    Com<ITaskFolder> folder;
    HRESULT hr = service_->GetFolder(Bstr(folderPath), folder.put());
    if (notFound(hr)) return {};
    if (auto st = check(hr); !st) return st;
    hr = folder->DeleteTask(Bstr(name), 0);
    return notFound(hr) ? Status() : check(hr);
  }

  Status removeFolder(std::string_view folderPath) override {
    Com<ITaskFolder> folder;
    HRESULT hr = service_->GetFolder(Bstr(folderPath), folder.put());
    if (notFound(hr)) return {};
    if (auto st = check(hr); !st) return st;
    Com<IRegisteredTaskCollection> tasks;
    if (auto st = check(folder->GetTasks(TASK_ENUM_HIDDEN, tasks.put())); !st) return st;
    LONG count = 0;
    if (auto st = check(tasks->get_Count(&count)); !st) return st;
    std::vector<std::string> names;
    for (LONG i = 1; i <= count; ++i) {
      Com<IRegisteredTask> t;
      if (auto st = check(tasks->get_Item(Variant(static_cast<long>(i)), t.put())); !st) return st;
      BSTR name = nullptr;
      if (SUCCEEDED(t->get_Name(&name))) names.push_back(fromBstr(name));
      SysFreeString(name);
    }
    for (const auto& n : names) {
      hr = folder->DeleteTask(Bstr(n), 0);
      if (!notFound(hr))
        if (auto st = check(hr); !st) return st;
    }
    Com<ITaskFolder> root;
    if (auto st = check(service_->GetFolder(Bstr("\\"), root.put())); !st) return st;
    hr = root->DeleteFolder(Bstr(folderPath), 0);
    return notFound(hr) ? Status() : check(hr);
  }

 private:
  // The task's definition.
  Status build(const LogonTask& task, Com<ITaskDefinition>& def) {
    if (auto st = check(service_->NewTask(0, def.put())); !st) return st;

    Com<IRegistrationInfo> info;
    if (auto st = check(def->get_RegistrationInfo(info.put())); !st) return st;
    if (auto st = check(info->put_Author(Bstr("Torvane"))); !st) return st;
    if (auto st = check(info->put_Description(Bstr(task.description))); !st) return st;

    Com<IPrincipal> principal;
    if (auto st = check(def->get_Principal(principal.put())); !st) return st;
    if (auto st = check(principal->put_UserId(Bstr(task.user))); !st) return st;
    if (task.interactiveToken)
      if (auto st = check(principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN)); !st) return st;
    if (auto st = check(principal->put_RunLevel(task.highestRunLevel ? TASK_RUNLEVEL_HIGHEST : TASK_RUNLEVEL_LUA)); !st)
      return st;

    Com<ITaskSettings> settings;
    if (auto st = check(def->get_Settings(settings.put())); !st) return st;
    auto flag = [](bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; };
    for (HRESULT hr :
         {settings->put_DisallowStartIfOnBatteries(flag(task.disallowStartOnBatteries)),
          settings->put_StopIfGoingOnBatteries(flag(task.stopIfGoingOnBatteries)),
          settings->put_ExecutionTimeLimit(Bstr(task.executionTimeLimit)), settings->put_Priority(task.priority),
          settings->put_MultipleInstances(static_cast<TASK_INSTANCES_POLICY>(task.instances)),
          settings->put_Enabled(VARIANT_TRUE)})
      if (auto st = check(hr); !st) return st;

    Com<ITriggerCollection> triggers;
    if (auto st = check(def->get_Triggers(triggers.put())); !st) return st;
    Com<ITrigger> trigger;
    if (auto st = check(triggers->Create(TASK_TRIGGER_LOGON, trigger.put())); !st) return st;
    Com<LogonTrigger> logon;
    if (auto st = check(trigger->QueryInterface(kIidLogonTrigger, logon.putVoid())); !st) return st;
    if (auto st = check(logon->put_UserId(Bstr(task.user))); !st) return st;

    Com<IActionCollection> actions;
    if (auto st = check(def->get_Actions(actions.put())); !st) return st;
    Com<IAction> action;
    if (auto st = check(actions->Create(TASK_ACTION_EXEC, action.put())); !st) return st;
    Com<IExecAction> exec;
    if (auto st = check(action->QueryInterface(IID_IExecAction, exec.putVoid())); !st) return st;
    for (HRESULT hr : {exec->put_Path(Bstr(task.program)), exec->put_Arguments(Bstr(task.arguments)),
                       exec->put_WorkingDirectory(Bstr(task.workingDirectory))})
      if (auto st = check(hr); !st) return st;
    return {};
  }

  Status makeFolder(const std::string& path, Com<ITaskFolder>& folder) {
    HRESULT hr = service_->GetFolder(Bstr(path), folder.put());
    if (SUCCEEDED(hr)) return {};
    if (!notFound(hr)) return check(hr);
    Com<ITaskFolder> root;
    if (auto st = check(service_->GetFolder(Bstr("\\"), root.put())); !st) return st;
    Variant none;
    hr = root->CreateFolder(Bstr(path), none, folder.put());
    if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) hr = service_->GetFolder(Bstr(path), folder.put());
    return check(hr);
  }

  Apartment apartment_;
  Com<ITaskService> service_;
};

}  // namespace

Result<std::unique_ptr<TaskScheduler>> systemTaskScheduler() {
  auto s = std::make_unique<ComScheduler>();
  if (auto st = s->open(); !st) return st.error();
  return std::unique_ptr<TaskScheduler>(std::move(s));
}

Result<std::string> currentAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Error::windows(GetLastError());
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size ? size : 1);
  BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return Error::windows(err);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) return Error::windows(GetLastError());
  return fromWide(domain) + "\\" + fromWide(name);
}

Result<std::string> programPath() {
  std::vector<wchar_t> path(32768);
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return Error::windows(GetLastError());
  return fromWide(std::wstring_view(path.data(), n));
}

std::vector<std::string> programArguments() {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return args;
  for (int i = 1; i < n; ++i) args.push_back(fromWide(argv[i]));
  LocalFree(argv);
  return args;
}

int removeLogonTasks() {
  auto scheduler = systemTaskScheduler();
  if (!scheduler) return 1;
  return (*scheduler)->removeFolder(kFolder) ? 0 : 1;
}

}  // namespace tv::gui::autostart
