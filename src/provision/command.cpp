#include "provision/command.h"

namespace tv::provision {

Result<bool> runCommand(const Context& ctx, CommandChannel& ch, std::string_view input, ReplyReader& reader) {
  std::size_t sent = 0;
  bool eofSent = false, outDone = false, errDone = false;
  char buf[32768];
  while (!outDone || !errDone) {
    if (ctx.done()) return *ctx.err();
    bool moved = false;
    if (sent < input.size()) {
      auto n = ch.write(input.substr(sent));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        moved = true;
      } else if (n != CommandChannel::kAgain) {
        sent = input.size();  // the remote side stopped reading; its exit tells
        eofSent = true;
      }
    } else if (!eofSent) {
      if (ch.sendEof() != CommandChannel::kAgain) eofSent = true;
    }
    if (!outDone) {
      auto n = ch.read(buf);
      if (n > 0) {
        moved = true;
        // Past the cap the rest is drained unread, so the command can end.
        if (!reader.full()) {
          if (auto st = reader.feed(std::string_view(buf, static_cast<std::size_t>(n))); !st) return st.error();
          if (reader.full()) {
            if (auto st = reader.finish(); !st) return st.error();
          }
        }
      } else if (n == 0 && ch.eof()) {
        outDone = true;
      } else if (n < 0 && n != CommandChannel::kAgain) {
        return ch.lastError("reading the command's output failed");
      }
    }
    if (!errDone) {
      auto n = ch.readStderr(buf);
      if (n > 0) moved = true;
      else if (n == 0 && ch.eof()) errDone = true;
      else if (n < 0 && n != CommandChannel::kAgain) return ch.lastError("reading the command's output failed");
    }
    if (!moved && (!outDone || !errDone)) ch.wait();
  }
  if (!reader.full()) {
    if (auto st = reader.finish(); !st) return st.error();
  }
  if (!ch.close(ctx)) return false;
  if (ch.killedBySignal()) return false;
  // Only a status that arrived counts: a channel closed without one did not
  // tell how the command ended.
  auto status = ch.exitStatus();
  return status && *status == 0;
}

}  // namespace tv::provision
