// Errors as values.
//
// An Error carries one message. Wrapping adds a prefix naming the step and keeps
// the wrapped error reachable, so callers can ask whether a particular system
// code (a Windows error code or an errno value) or a particular kind of error
// (cancellation, a closed transport, ...) lies anywhere in the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tv {

// Identifies a family of errors that callers test for. Compared by address:
// declare one per family as `inline constexpr ErrorKind kSomething{"name"};`.
struct ErrorKind {
  const char* name;
};

// Kinds shared by every layer, so that a caller tests the same kind whichever
// module failed: the object was closed (by us or the other end), a deadline on
// an I/O call passed, a write took only part of what it was given.
inline constexpr ErrorKind kClosed{"closed"};
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kShortWrite{"short write"};
// A packet longer than the buffer it was read into; only that packet is lost.
inline constexpr ErrorKind kShortBuffer{"short buffer"};
// A packet device's read after it was closed.
inline constexpr ErrorKind kEndOfStream{"EOF"};

// Where a system error code comes from.
enum class CodeDomain : std::uint8_t { none, windows, posix };

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, const ErrorKind& kind);

  // A system error: the message is the system's own text for the code.
  static Error windows(std::uint32_t code);
  static Error posix(int code);
  // Same with a fixed message instead of the system's text.
  static Error windows(std::uint32_t code, std::string message);
  static Error posix(int code, std::string message);
  // A Windows error that came about because of another error (which may
  // carry a Windows code of its own).
  static Error windows(std::uint32_t code, std::string message, const Error& cause);

  // "prefix: message", keeping this error as the cause.
  Error wrap(std::string_view prefix) const;
  // A new message (which should already contain the cause's text where the
  // caller wants it shown) with this error as the cause.
  Error wrapAs(std::string message) const;
  // The same message, of the given kind, with this error as the cause.
  Error as(const ErrorKind& kind) const;

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }
  const Error* cause() const noexcept { return cause_.get(); }

  // The first Windows (or POSIX) code found walking the chain from this error.
  std::optional<std::uint32_t> windowsCode() const;
  std::optional<int> posixCode() const;
  // True when this error or any error it wraps is the Windows error `code`
  // (not only the first Windows error of the chain).
  bool hasWindowsCode(std::uint32_t code) const;
  // True when this error or one it wraps is of the given kind.
  bool is(const ErrorKind& kind) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  CodeDomain domain_ = CodeDomain::none;
  std::int64_t code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// The errors every layer gives for these kinds, with the same text:
//   netClosedError   "use of closed network connection" (kClosed): a socket,
//                    transport or stack used after it was closed;
//   netTimeoutError  "i/o timeout" (kTimeout): a read or write deadline passed;
//   closedPipeError  "io: read/write on closed pipe" (kClosed): a packet
//                    device written after it was closed.
Error netClosedError();
Error netTimeoutError();
Error closedPipeError();

// The system's own text for a code (FormatMessage on Windows, strerror on POSIX).
std::string windowsErrorText(std::uint32_t code);
std::string posixErrorText(int code);

}  // namespace tv
