// Commands on the saved profiles. Secrets never leave the store here except
// inside a link that the user asked to export.
#include <iostream>
#include <string>

#include "base/text.h"
#include "cli/cli.h"
#include "cli/messages.h"
#include "cli/store_change.h"
#include "profile/invitation.h"
#include "profile/profile.h"
#include "store/store.h"

namespace tv::cli {
namespace {

bool loadStore(store::Store& out) {
  auto s = store::load();
  if (!s) {
    fail(kTextCannotOpenProfiles + s.error().message());
    return false;
  }
  out = std::move(s).value();
  return true;
}

// A profile number names a profile of the list as it is when the command
// runs (for a change: as loaded under the store's lock).
Status checkIndex(const store::Store& s, std::size_t index) {
  if (index < s.profiles.size()) return {};
  if (s.profiles.empty()) return Error(kTextNoProfiles);
  return Error(kTextNoProfileNumber + std::to_string(index));
}

// Names come from links made by others: nothing in them may drive the
// terminal (escape sequences, tabs that would shift the columns).
void printEntry(const store::Store& s, std::size_t i) {
  const auto& p = s.profiles[i];
  std::cout << (i == store::selectedIndex(s) ? "* " : "  ") << i << "\t" << displayText(p.name) << "\t" << p.server
            << "\n";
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
  auto saved = changeStore([&link](store::Store& s) -> Status {
    auto p = profile::open(link);
    if (!p) return p.error();
    return s.add(*p);
  });
  if (!saved) return kFailed;
  printEntry(*saved, static_cast<std::size_t>(saved->selected));
  return kOk;
}

int exportLink(Args args) {
  if (args.size() > 1) return usage("", "export");
  store::Store s;
  if (!loadStore(s)) return kFailed;
  std::size_t index = store::selectedIndex(s);
  if (args.size() == 1 && !parseIndex(args[0], index)) return usage("", "export");
  if (auto st = checkIndex(s, index); !st) return fail(st.error().message());
  auto link = profile::seal(s.profiles[index]);
  if (!link) return fail(link.error().message());
  std::cout << *link << "\n";
  return kOk;
}

int removeProfile(Args args) {
  std::size_t index = 0;
  if (args.size() != 1 || !parseIndex(args[0], index)) return usage("", "remove");
  auto saved = changeStore([index](store::Store& s) -> Status {
    if (auto st = checkIndex(s, index); !st) return st;
    std::size_t selected = store::selectedIndex(s);
    s.profiles.erase(s.profiles.begin() + static_cast<std::ptrdiff_t>(index));
    // The same profile stays selected; when it was the one removed, its
    // neighbour takes its place.
    if (selected > index || (selected == index && selected == s.profiles.size() && selected > 0)) --selected;
    s.selected = static_cast<std::int64_t>(selected);
    return {};
  });
  return saved ? kOk : kFailed;
}

int selectProfile(Args args) {
  std::size_t index = 0;
  if (args.size() != 1 || !parseIndex(args[0], index)) return usage("", "select");
  auto saved = changeStore([index](store::Store& s) -> Status {
    if (auto st = checkIndex(s, index); !st) return st;
    s.selected = static_cast<std::int64_t>(index);
    return {};
  });
  return saved ? kOk : kFailed;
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

std::optional<store::Store> changeStore(const store::Change& change) {
  auto saved = store::update(change);
  if (saved) return std::move(saved).value();
  const Error& e = saved.error();
  if (e.is(store::kRefused)) fail(e.message());
  else if (e.is(store::kCannotSave)) fail(kTextCannotSaveSettings + e.message());
  else fail(kTextCannotOpenProfiles + e.message());
  return std::nullopt;
}

}  // namespace tv::cli
