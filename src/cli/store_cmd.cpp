// Commands on the saved profiles. Secrets never leave the store here except
// inside a link that the user asked to export.
#include <iostream>
#include <string>

#include "base/text.h"
#include "cli/cli.h"
#include "cli/messages.h"
#include "profile/invitation.h"
#include "profile/profile.h"
#include "store/store.h"

namespace tv::cli {
namespace {

int fail(const std::string& message) {
  std::cerr << displayText(message) << "\n";
  return kFailed;
}

bool loadStore(store::Store& out) {
  auto s = store::load();
  if (!s) {
    fail(kTextCannotOpenProfiles + s.error().message());
    return false;
  }
  out = std::move(s).value();
  return true;
}

// Loads the store for a change that will be saved: the store's lock is held
// until `held` goes away, so that a program changing the store at the same
// time waits instead of overwriting this change (or this one overwriting it).
bool loadStoreToChange(store::Lock& held, store::Store& out) {
  auto l = store::lock();
  if (!l) {
    fail(kTextCannotOpenProfiles + l.error().message());
    return false;
  }
  held = std::move(l).value();
  return loadStore(out);
}

bool saveStore(const store::Store& s) {
  if (auto st = store::save(s); !st) {
    fail(kTextCannotSaveSettings + st.error().message());
    return false;
  }
  return true;
}

// A profile number as typed by the user: decimal digits only.
bool parseIndex(const std::string& text, std::size_t& out) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return true;
}

// The selected index as the interface uses it: outside the list means 0.
std::size_t selectedIndex(const store::Store& s) {
  if (s.selected < 0 || static_cast<std::size_t>(s.selected) >= s.profiles.size()) return 0;
  return static_cast<std::size_t>(s.selected);
}

bool checkIndex(const store::Store& s, std::size_t index) {
  if (index < s.profiles.size()) return true;
  if (s.profiles.empty()) fail(kTextNoProfiles);
  else fail(kTextNoProfileNumber + std::to_string(index));
  return false;
}

// Names come from links made by others: nothing in them may drive the
// terminal (escape sequences, tabs that would shift the columns).
void printEntry(const store::Store& s, std::size_t i) {
  const auto& p = s.profiles[i];
  std::cout << (i == selectedIndex(s) ? "* " : "  ") << i << "\t" << displayText(p.name) << "\t" << p.server << "\n";
}

int list(Args args) {
  if (!args.empty()) return usage("", "list");
  store::Store s;
  if (!loadStore(s)) return kFailed;
  for (std::size_t i = 0; i < s.profiles.size(); ++i) printEntry(s, i);
  return kOk;
}

int importLink(Args args) {
  if (args.size() != 1) return usage("", "import");
  std::string link = args[0];
  if (link == "-" && !readInput("-", link)) return kFailed;
  if (profile::linkKind(link) == profile::LinkKind::invitation) {
    if (auto redeem = invitationImporter()) return redeem(link);
    return fail(kTextNoInvitations);
  }
  store::Store s;
  store::Lock held;
  if (!loadStoreToChange(held, s)) return kFailed;
  auto p = profile::open(link);
  if (!p) return fail(p.error().message());
  const store::Store before = s;
  if (auto st = s.add(*p); !st) return fail(st.error().message());
  if (!saveStore(s)) {
    s = before;  // what is in memory stays what is on disk
    return kFailed;
  }
  printEntry(s, static_cast<std::size_t>(s.selected));
  return kOk;
}

int exportLink(Args args) {
  if (args.size() > 1) return usage("", "export");
  store::Store s;
  if (!loadStore(s)) return kFailed;
  std::size_t index = selectedIndex(s);
  if (args.size() == 1 && !parseIndex(args[0], index)) return usage("", "export");
  if (!checkIndex(s, index)) return kFailed;
  auto link = profile::seal(s.profiles[index]);
  if (!link) return fail(link.error().message());
  std::cout << *link << "\n";
  return kOk;
}

int removeProfile(Args args) {
  std::size_t index = 0;
  if (args.size() != 1 || !parseIndex(args[0], index)) return usage("", "remove");
  store::Store s;
  store::Lock held;
  if (!loadStoreToChange(held, s)) return kFailed;
  if (!checkIndex(s, index)) return kFailed;
  std::size_t selected = selectedIndex(s);
  s.profiles.erase(s.profiles.begin() + static_cast<std::ptrdiff_t>(index));
  // The same profile stays selected; when it was the one removed, its
  // neighbour takes its place.
  if (selected > index || (selected == index && selected == s.profiles.size() && selected > 0)) --selected;
  s.selected = static_cast<std::int64_t>(selected);
  return saveStore(s) ? kOk : kFailed;
}

int selectProfile(Args args) {
  std::size_t index = 0;
  if (args.size() != 1 || !parseIndex(args[0], index)) return usage("", "select");
  store::Store s;
  store::Lock held;
  if (!loadStoreToChange(held, s)) return kFailed;
  if (!checkIndex(s, index)) return kFailed;
  s.selected = static_cast<std::int64_t>(index);
  return saveStore(s) ? kOk : kFailed;
}

const bool registered = [] {
  registerCommand({"", "list", "", kHelpList, list});
  registerCommand({"", "import", "LINK|-", kHelpImport, importLink});
  registerCommand({"", "export", "[INDEX]", kHelpExport, exportLink});
  registerCommand({"", "remove", "INDEX", kHelpRemove, removeProfile});
  registerCommand({"", "select", "INDEX", kHelpSelect, selectProfile});
  return true;
}();

}  // namespace
}  // namespace tv::cli
