// Reading a control's text with a cap, over a small seam so the cap can be
// tested without a window.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tv::gui {

inline constexpr std::size_t kMaxTextUnits = 32768;

struct TextSource {
  // Length in UTF-16 units.
  std::function<std::size_t()> length;
  // Copies at most size - 1 units and a NUL into buf; returns the units copied.
  std::function<std::size_t(wchar_t* buf, std::size_t size)> read;
};

// The text up to its first NUL, cut to its first 32768 UTF-16 units, as UTF-8.
std::string readCapped(const TextSource& source);

}  // namespace tv::gui
