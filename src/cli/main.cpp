#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "base/text.h"
#include "cli/cli.h"
#include "cli/messages.h"

namespace tv::cli {
namespace {

std::vector<Command>& registry() {
  static std::vector<Command> r;
  return r;
}

InvitationImporter& importer() {
  static InvitationImporter f = nullptr;
  return f;
}

void printHelp(std::ostream& os) {
  os << kTextHelpHead;
  for (const auto& c : registry()) {
    std::string line = "  " + (c.group.empty() ? "" : c.group + " ") + c.name + (c.usage.empty() ? "" : " " + c.usage);
    os << line;
    if (line.size() < 40) os << std::string(40 - line.size(), ' ');
    else os << "\n" << std::string(40, ' ');
    os << c.help << "\n";
  }
  os << kTextHelpTail;
}

const Command* find(std::string_view group, std::string_view name) {
  for (const auto& c : registry())
    if (c.group == group && c.name == name) return &c;
  return nullptr;
}

}  // namespace

void setInvitationImporter(InvitationImporter f) { importer() = f; }
InvitationImporter invitationImporter() { return importer(); }

bool registerCommand(Command c) {
  registry().push_back(std::move(c));
  return true;
}

int usage(const Command& c) {
  std::cerr << kTextUsage << (c.group.empty() ? "" : c.group + " ") << c.name << (c.usage.empty() ? "" : " " + c.usage)
            << "\n";
  return kUsage;
}

int usage(std::string_view group, std::string_view name) {
  if (auto* c = find(group, name)) return usage(*c);
  printHelp(std::cerr);
  return kUsage;
}

int fail(const std::string& message) {
  std::cerr << displayText(message) << "\n";
  return kFailed;
}

bool parseIndex(const std::string& text, std::size_t& out) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return true;
}

bool readInput(const std::string& path, std::string& out) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    // A share link where a file was expected is not repeated: it holds its key.
    if (path.find("://") != std::string::npos) {
      std::cerr << kTextLinkGivenAsFile << "\n";
      return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) file.open(path, std::ios::binary);
    if (!file.is_open()) {
      std::cerr << kTextCannotOpenFile << path << "\n";
      return false;
    }
    in = &file;
  }
  out.clear();
  bool failed = false;
  try {
    char chunk[64 * 1024];
    while (in->read(chunk, sizeof chunk) || in->gcount() > 0) {
      out.append(chunk, static_cast<std::size_t>(in->gcount()));
      if (out.size() > kMaxInputBytes) {
        out.clear();
        std::cerr << kTextInputTooLarge << "\n";
        return false;
      }
    }
    failed = in->bad();
  } catch (const std::ios_base::failure&) {
    failed = true;  // the file buffer throws on a read error
  }
  if (failed) {
    out.clear();
    std::cerr << kTextCannotReadInput << "\n";
    return false;
  }
  return true;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    printHelp(args.empty() ? std::cerr : std::cout);
    return args.empty() ? kUsage : kOk;
  }
  // A top-level command, or a group and a command inside it.
  if (auto* c = find("", args[0])) return c->run(Args(args).subspan(1));
  if (args.size() >= 2) {
    if (auto* c = find(args[0], args[1])) return c->run(Args(args).subspan(2));
  }
  std::cerr << kTextUnknownCommand << "\n";
  printHelp(std::cerr);
  return kUsage;
}

}  // namespace tv::cli
