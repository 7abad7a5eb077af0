// Commands for single profiles and share links.
#include <iostream>
#include <string>

#include "base/text.h"
#include "cli/cli.h"
#include "cli/messages.h"
#include "profile/profile.h"

namespace tv::cli {
namespace {

int fail(const Error& e) {
  std::cerr << displayText(e.message()) << "\n";
  return kFailed;
}

// A profile from a JSON file or standard input, not yet validated.
bool readProfile(const std::string& path, profile::Profile& out, int& code) {
  std::string text;
  if (!readInput(path, text)) {
    code = kFailed;
    return false;
  }
  auto p = profile::readJson(text);
  if (!p) {
    code = fail(p.error());
    return false;
  }
  out = std::move(p).value();
  return true;
}

int linkOpen(Args args) {
  if (args.size() != 1) return usage("link", "open");
  std::string link = args[0];
  // "-" reads the link from standard input (long links may not fit on a
  // command line).
  if (link == "-" && !readInput("-", link)) return kFailed;
  auto p = profile::open(link);
  if (!p) return fail(p.error());
  std::cout << profile::toJson(*p) << "\n";
  return kOk;
}

int linkSeal(Args args) {
  if (args.size() != 1) return usage("link", "seal");
  profile::Profile p;
  int code = kOk;
  if (!readProfile(args[0], p, code)) return code;
  auto link = profile::seal(p);
  if (!link) return fail(link.error());
  std::cout << *link << "\n";
  return kOk;
}

int profileCheck(Args args) {
  if (args.size() != 1) return usage("profile", "check");
  profile::Profile p;
  int code = kOk;
  if (!readProfile(args[0], p, code)) return code;
  if (auto st = profile::validate(p); !st) return fail(st.error());
  std::cout << "ok\n";
  return kOk;
}

int keygen(Args args) {
  if (!args.empty()) return usage("", "keygen");
  auto pair = profile::newKey();
  if (!pair) return fail(pair.error());
  // The one command whose purpose is to show a private key.
  std::cout << "private_key=" << pair->privateKey << "\npublic_key=" << pair->publicKey << "\n";
  return kOk;
}

const bool registered = [] {
  registerCommand({"link", "open", "LINK|-", kHelpLinkOpen, linkOpen});
  registerCommand({"link", "seal", "FILE|-", kHelpLinkSeal, linkSeal});
  registerCommand({"profile", "check", "FILE|-", kHelpProfileCheck, profileCheck});
  registerCommand({"", "keygen", "", kHelpKeygen, keygen});
  return true;
}();

}  // namespace
}  // namespace tv::cli
