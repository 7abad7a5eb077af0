// Child processes for the few system tools the Linux layer drives.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tv::vpn::sys {

// The program's full path, looked up in the fixed system directories only
// (never through PATH).
std::optional<std::string> findProgram(std::string_view name);

// A running child with its standard input and its combined standard output
// and error on pipes. The child gets a process group of its own, so a
// terminal's Ctrl+C reaches only this program, which then decides.
class Child {
 public:
  static Result<Child> start(const std::string& path, const std::vector<std::string>& args);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  Status write(std::string_view text);
  // Reads output until `done` accepts what has come so far, the output ends,
  // or the time runs out (then the error names what was awaited).
  Result<std::string> readUntil(bool (*done)(std::string_view), std::chrono::milliseconds limit);
  // Reads everything until the output ends.
  std::string readAll();
  void closeInput();
  void kill();
  // The exit status (or 128 + signal); waits for the end.
  int wait();
  pid_t pid() const { return pid_; }
  // The read end of the output pipe, for waiting on it.
  int output() const { return out_; }

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a program to its end, bounded by ctx (the child is killed when ctx
// ends). Output is returned on success; on a non-zero exit the error is
// "<program>: exit status N (<output>)".
Result<std::string> runProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args);

}  // namespace tv::vpn::sys
