#include "base/error.h"

#include <utility>

namespace tv {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, const ErrorKind& kind) : message_(std::move(message)), kind_(&kind) {}

Error netClosedError() { return Error("use of closed network connection", kClosed); }
Error netTimeoutError() { return Error("i/o timeout", kTimeout); }
Error closedPipeError() { return Error("io: read/write on closed pipe", kClosed); }

Error Error::windows(std::uint32_t code) { return windows(code, windowsErrorText(code)); }

Error Error::posix(int code) { return posix(code, posixErrorText(code)); }

Error Error::windows(std::uint32_t code, std::string message) {
  Error e(std::move(message));
  e.domain_ = CodeDomain::windows;
  e.code_ = code;
  return e;
}

Error Error::windows(std::uint32_t code, std::string message, const Error& cause) {
  Error e = windows(code, std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::posix(int code, std::string message) {
  Error e(std::move(message));
  e.domain_ = CodeDomain::posix;
  e.code_ = code;
  return e;
}

Error Error::wrap(std::string_view prefix) const {
  std::string m;
  m.reserve(prefix.size() + 2 + message_.size());
  m.append(prefix).append(": ").append(message_);
  return wrapAs(std::move(m));
}

Error Error::wrapAs(std::string message) const {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::as(const ErrorKind& kind) const {
  Error e = wrapAs(message_);
  e.kind_ = &kind;
  return e;
}

std::optional<std::uint32_t> Error::windowsCode() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->domain_ == CodeDomain::windows) return static_cast<std::uint32_t>(e->code_);
  }
  return std::nullopt;
}

bool Error::hasWindowsCode(std::uint32_t code) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->domain_ == CodeDomain::windows && static_cast<std::uint32_t>(e->code_) == code) return true;
  }
  return false;
}

std::optional<int> Error::posixCode() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->domain_ == CodeDomain::posix) return static_cast<int>(e->code_);
  }
  return std::nullopt;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

}  // namespace tv
