// The HTTP client over WinHTTP, in asynchronous mode so that a request can be
// given up at any moment without closing a handle under another thread's feet.
//
// Each request has one operation in flight at a time (send, receive headers,
// ask how much of the body is there, read that piece). WinHTTP reports its completion on its own thread
// through onStatus, which stores the outcome in the request's Call and sets
// the `completed` event. The requesting thread waits for that event, for the
// `cancelled` event (set by the context's onDone callback, which touches
// nothing but that event) or for the request's deadline, whichever comes
// first. Once the requesting thread is done with the request, a closing
// thread of its own closes the handle: the Call, with the body buffer WinHTTP
// may still be reading into, then belongs to WinHTTP until its HANDLE_CLOSING
// notice, the last callback for the request, lets it go. Windows aborts the
// operation in flight when the handle closes; Wine lets it run to its end (or
// its socket timeout), but the caller has its answer at once either way.
#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/thread.h"
#include "driver/driver.h"

namespace tv::driver {
namespace {

using Clock = std::chrono::steady_clock;

Error winHttpError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) {
    if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return Error::windows(code);
    return Error::windows(code, "WinHTTP error " + std::to_string(code));
  }
  std::wstring w(buf, n);
  LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  return Error::windows(code, fromWide(w));
}

Error lastError() { return winHttpError(GetLastError()); }

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// What one request shares with WinHTTP's callback thread.
struct Call {
  HANDLE completed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The outcome of the last operation; written before `completed` is set.
  DWORD status = 0;
  DWORD error = 0;
  DWORD bytes = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
  // Set just before the request handle is closed; HANDLE_CLOSING drops it.
  std::shared_ptr<Call> self;

  bool ok() const { return completed && cancelled; }
  ~Call() {
    for (HANDLE e : {completed, cancelled}) {
      if (e) CloseHandle(e);
    }
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;  // the session's and connection's own notices
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->status = status;
      call->error = 0;
      call->bytes = status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ? length : 0;
      SetEvent(call->completed);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      call->status = status;
      call->error = 0;
      call->bytes = *static_cast<DWORD*>(info);
      SetEvent(call->completed);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      call->status = status;
      call->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      call->bytes = 0;
      SetEvent(call->completed);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // Nothing of WinHTTP touches the Call after this.
      std::shared_ptr<Call> last = std::move(call->self);
      break;
    }
    default:
      break;
  }
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// One request from opening to closing: its handles, its Call and the
// registration with the context.
class Request {
 public:
  Request(std::shared_ptr<Handle> session, const Context& ctx, std::chrono::milliseconds limit)
      : session_(std::move(session)),
        ctx_(ctx),
        limit_(limit),
        deadline_(Clock::now() + limit),
        call_(std::make_shared<Call>()) {}

  ~Request() {
    done_.stop();
    if (!request_) return;
    // Windows aborts the operation in flight at the close; Wine may wait for
    // it to end instead (a slow body can take its socket timeout), so the
    // handles close on a thread of their own and the caller never waits.
    // The connection handle (and the session, if this was its last user)
    // close after the request.
    call_->self = call_;
    HINTERNET connect = std::exchange(connect_.h, nullptr);
    startDetached([request = request_, connect, call = call_, session = session_] {
      if (!WinHttpCloseHandle(request)) call->self.reset();  // no notice will come
      if (connect) WinHttpCloseHandle(connect);
    });
  }

  Status open(const std::string& url) {
    if (!call_->ok()) return Error::windows(GetLastError());
    std::wstring wide = toWide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return lastError();
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return winHttpError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    connect_.h = WinHttpConnect(session_->h, host.c_str(), parts.nPort, 0);
    if (!connect_.h) return lastError();
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    request_ = WinHttpOpenRequest(connect_.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request_) return lastError();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call_.get());
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      Error e = lastError();
      // Without our context WinHTTP never names the Call: close at once.
      WinHttpCloseHandle(request_);
      request_ = nullptr;
      return e;
    }
    int ms = static_cast<int>(std::min<long long>(limit_.count(), 0x7fffffff));
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);  // our own deadline is the real limit

    // The context only sets an event; the waits below notice it.
    std::weak_ptr<Call> weak = call_;
    done_ = ctx_.onDone([weak] {
      if (auto c = weak.lock()) SetEvent(c->cancelled);
    });
    return {};
  }

  Status send() {
    ResetEvent(call_->completed);
    if (!WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(call_.get())))
      return lastError();
    if (auto st = wait(); !st) return st;
    ResetEvent(call_->completed);
    if (!WinHttpReceiveResponse(request_, nullptr)) return lastError();
    return wait();
  }

  Result<int> status() {
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return lastError();
    return static_cast<int>(code);
  }

  // Each piece is first announced (WinHttpQueryDataAvailable), then read in
  // at most the announced size, so the read itself never waits on the
  // network: some WinHTTPs (Wine's) do a read's waiting on the caller's
  // thread, where the deadline could not end it.
  Result<Bytes> readBody(std::size_t limit) {
    Bytes out;
    while (out.size() < limit) {
      ResetEvent(call_->completed);
      if (!WinHttpQueryDataAvailable(request_, nullptr)) return lastError();
      if (auto st = wait(); !st) return std::move(st).error();
      if (call_->bytes == 0) break;  // the end of the body
      DWORD want = static_cast<DWORD>(std::min<std::size_t>({call_->buffer.size(), limit - out.size(), call_->bytes}));
      ResetEvent(call_->completed);
      if (!WinHttpReadData(request_, call_->buffer.data(), want, nullptr)) return lastError();
      if (auto st = wait(); !st) return std::move(st).error();
      if (call_->bytes == 0) break;
      out.insert(out.end(), call_->buffer.begin(), call_->buffer.begin() + call_->bytes);
    }
    return out;
  }

 private:
  // Waits for the operation in flight. On cancellation or the deadline the
  // operation stays in flight; the destructor's close ends it.
  Status wait() {
    for (;;) {
      if (auto err = ctx_.err()) return *err;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return Error("the request did not finish within " + limitText(limit_), kTimeout);
      DWORD ms = static_cast<DWORD>(std::min<long long>(left.count(), 0x7ffffffe));
      HANDLE events[2] = {call_->completed, call_->cancelled};
      DWORD rc = WaitForMultipleObjects(2, events, FALSE, ms);
      if (rc == WAIT_OBJECT_0) {
        if (call_->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
          if (auto err = ctx_.err()) return *err;
          return winHttpError(call_->error);
        }
        return {};
      }
      if (rc == WAIT_FAILED) return Error::windows(GetLastError());
      // cancelled or timed out: the loop's checks say which
    }
  }

  std::shared_ptr<Handle> session_;
  Context ctx_;
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  std::shared_ptr<Call> call_;
  Handle connect_;
  HINTERNET request_ = nullptr;
  DoneCallback done_;
};

class WinHttpResponse final : public HttpResponse {
 public:
  WinHttpResponse(std::unique_ptr<Request> r, int status) : request_(std::move(r)), status_(status) {}
  int status() const override { return status_; }
  Result<Bytes> readBody(std::size_t limit) override { return request_->readBody(limit); }

 private:
  std::unique_ptr<Request> request_;
  int status_;
};

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(std::shared_ptr<Handle> session, std::chrono::milliseconds limit)
      : session_(std::move(session)), limit_(limit) {}

  Result<std::unique_ptr<HttpResponse>> get(const Context& ctx, const std::string& url) override {
    if (auto err = ctx.err()) return *err;
    auto request = std::make_unique<Request>(session_, ctx, limit_);
    if (auto st = request->open(url); !st) return std::move(st).error();
    if (auto st = request->send(); !st) return std::move(st).error();
    auto status = request->status();
    if (!status) return std::move(status).error();
    return std::unique_ptr<HttpResponse>(std::make_unique<WinHttpResponse>(std::move(request), *status));
  }

 private:
  std::shared_ptr<Handle> session_;
  std::chrono::milliseconds limit_;
};

}  // namespace

Result<std::unique_ptr<HttpClient>> makeHttpClient(std::chrono::milliseconds limit) {
  // The system's proxy configuration where Windows can find it (8.1 and
  // later), else WinHTTP's own default.
  HINTERNET h = WinHttpOpen(L"Torvane", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!h)
    h = WinHttpOpen(L"Torvane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                    WINHTTP_FLAG_ASYNC);
  if (!h) return lastError();
  auto session = std::make_shared<Handle>(h);
  if (WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    return lastError();
  return std::unique_ptr<HttpClient>(std::make_unique<WinHttpClient>(std::move(session), limit));
}

}  // namespace tv::driver
