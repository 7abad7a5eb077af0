#include "vpn/windows/power.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tv::vpn::win {
namespace {

class Window final : public PowerWindow {
 public:
  explicit Window(PowerHandler onPower) : onPower_(std::move(onPower)) {}

  ~Window() override {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  // Makes the window on a new thread and waits until it exists (or could not
  // be made).
  DWORD start() {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return started_; });
    return error_;
  }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
      case WM_POWERBROADCAST:
        if (self) self->onPower_(wp);
        return TRUE;
      case WM_CLOSE:
        DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  static DWORD registerClass(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.lpszClassName = kPowerWindowClass;
    if (RegisterClassExW(&wc)) return 0;
    DWORD code = GetLastError();
    // A watch before this one registered it; it stays for the process.
    return code == ERROR_CLASS_ALREADY_EXISTS ? 0 : code;
  }

  void loop() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    DWORD error = registerClass(instance);
    HWND w = nullptr;
    if (!error) {
      // No parent: a top-level window. Never shown, and a tool window, so it
      // has no taskbar button even if something showed it.
      w = CreateWindowExW(WS_EX_TOOLWINDOW, kPowerWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                          this);
      if (!w) {
        error = GetLastError();
        if (!error) error = ERROR_INVALID_WINDOW_HANDLE;  // Wine without a display says nothing
      }
    }
    {
      std::lock_guard lk(mu_);
      window_ = w;
      error_ = error;
      started_ = true;
    }
    cv_.notify_all();
    if (!w) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  }

  PowerHandler onPower_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  DWORD error_ = 0;
  HWND window_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<PowerWindow>> openPowerWindow(PowerHandler onPower) {
  auto w = std::make_unique<Window>(std::move(onPower));
  if (DWORD code = w->start()) return Error::windows(code).wrap("CreateWindowExW");
  return std::unique_ptr<PowerWindow>(std::move(w));
}

}  // namespace tv::vpn::win
