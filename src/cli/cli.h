// The command-line front end: commands register themselves by group and name.
//
// Exit codes: 0 success, 1 the operation failed (its message on stderr),
// 2 the command line was wrong (usage on stderr).
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tv::cli {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

using Args = std::span<const std::string>;

struct Command {
  std::string group;  // "link", "profile", ... or empty for a top-level command
  std::string name;   // "open", "seal", "keygen", ...
  std::string usage;  // arguments, shown in the help text
  std::string help;   // one line
  std::function<int(Args)> run;
};

// Called from static initialisers in the command files.
bool registerCommand(Command c);

// Runs the command line (without the program name).
int run(const std::vector<std::string>& args);

// What readInput takes at most. A link is at most 64 KiB and a profile's JSON
// 32 KiB; this leaves room for white space around them and bounds memory.
inline constexpr std::size_t kMaxInputBytes = 1024 * 1024;

// Reads a whole file, or standard input for "-". False with a message on stderr
// (which never repeats a share link given in place of a file).
bool readInput(const std::string& path, std::string& out);

// The signals that end a running connection (with its whole teardown): every
// one that would otherwise end a terminal program, such as the terminal
// closing or the reader of its output going away.
std::vector<int> stopSignals();
// The signals that ask a running connection for its diagnostics (may be none).
std::vector<int> diagnosticsSignals();
// Whether this process may change the system's network configuration, as a
// connection must (Windows: it runs elevated). Checked before a connection
// starts, so that one without does not get as far as the adapter.
bool mayConfigureNetwork();

// How `import` takes an invitation in (redeems it with the server and saves
// the profile it gets), set by the server commands when they are built in.
// Returns the exit code.
using InvitationImporter = int (*)(const std::string& link);
void setInvitationImporter(InvitationImporter importer);
InvitationImporter invitationImporter();

// Prints to stderr: "usage: torvane <group> <name> <usage>".
int usage(const Command& c);
int usage(std::string_view group, std::string_view name);

// Prints the message on stderr as displayText shows it (it may carry a
// server's or a link's own words); returns kFailed.
int fail(const std::string& message);

// A number as typed by the user (a profile's, a count of seconds): decimal
// digits only, at most six.
bool parseIndex(const std::string& text, std::size_t& out);

}  // namespace tv::cli
