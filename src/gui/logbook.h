// The connection log's memory: the last 100 time-stamped entries of this run
// of the program and the text the log window shows. Nothing goes to disk.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tv::gui {

class LogBook {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  // Appends "HH:MM:SS  text" stamped with the local time of day, the text
  // as displayLines shows it.
  void record(std::string_view text);
  // The same with a given time of day.
  void recordAt(int hour, int minute, int second, std::string_view text);

  const std::deque<std::string>& entries() const { return entries_; }

  // The log box's text: the entries one per line, then (when diagnostics is
  // not empty) a blank line, "Диагностика VPN:" and the diagnostics; every
  // line break as CR LF.
  std::string render(std::string_view diagnostics) const;

 private:
  std::deque<std::string> entries_;
};

// Every line break (LF or CR LF) as CR LF.
std::string toCrLf(std::string_view text);

}  // namespace tv::gui
