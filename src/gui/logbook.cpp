#include "gui/logbook.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "gui/messages.h"

namespace tv::gui {

void LogBook::record(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Window thread only, so the shared result of localtime is safe here.
  std::tm local = *std::localtime(&now);
  recordAt(local.tm_hour, local.tm_min, local.tm_sec, text);
}

void LogBook::recordAt(int hour, int minute, int second, std::string_view text) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d  ", hour, minute, second);
  // Entries carry errors with a server's or a peer's own words.
  entries_.push_back(stamp + displayLines(text));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::string LogBook::render(std::string_view diagnostics) const {
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += '\n';
    out += entries_[i];
  }
  if (!diagnostics.empty()) {
    out += kTextDiagnosticsHeading;
    out += displayLines(diagnostics);
  }
  return toCrLf(out);
}

std::string toCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF adds it
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace tv::gui
