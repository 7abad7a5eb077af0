// One remote command run to its end: the input written, standard output fed
// to the reply reader, standard error drained, and how the command ended.
// The channel under it is libssh2's (connection.cpp); tests use stand-ins.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "provision/protocol.h"

namespace tv::provision {

// The operations of a started command's channel, non-blocking, with
// libssh2's conventions: a positive count of bytes moved, 0, kAgain when the
// call would block, any other negative value a failure.
class CommandChannel {
 public:
  static constexpr long kAgain = -37;  // LIBSSH2_ERROR_EAGAIN

  virtual ~CommandChannel() = default;
  virtual long write(std::string_view data) = 0;
  virtual long sendEof() = 0;
  virtual long read(std::span<char> buf) = 0;
  virtual long readStderr(std::span<char> buf) = 0;
  // Whether the remote side ended its output.
  virtual bool eof() = 0;
  // Waits (briefly) until the channel can go on.
  virtual void wait() = 0;
  // Closes the channel and waits for the remote side's close (the exit
  // status comes with it); false when that failed.
  virtual bool close(const Context& ctx) = 0;
  // The command's exit status; empty when none arrived.
  virtual std::optional<int> exitStatus() = 0;
  // Whether the command ended by a signal.
  virtual bool killedBySignal() = 0;
  // The failure of the last call, in the SSH component's own words.
  virtual Error lastError(std::string_view fallback) = 0;
};

// Writes input (then end of file), reads the replies until the command's
// output ends, and closes the channel. The result tells whether the command
// ended with exit status 0; a reply error, a read failure or the context's
// end is an error.
Result<bool> runCommand(const Context& ctx, CommandChannel& ch, std::string_view input, ReplyReader& reader);

}  // namespace tv::provision
