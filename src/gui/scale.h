// Layout numbers are given in 96-DPI units and turned into device pixels with
// the current scale (DPI / 96).
#pragma once

#include <cstdint>

namespace tv::gui {

// value × scale + 0.5, truncated to a 32-bit integer.
constexpr int px(double value, double scale) { return static_cast<std::int32_t>(value * scale + 0.5); }

struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A box given as x, y, width, height: its right and bottom edges are found
// before scaling, so adjacent boxes stay adjacent at every scale.
constexpr PixelRect scaleBox(double x, double y, double w, double h, double scale) {
  return {px(x, scale), px(y, scale), px(x + w, scale), px(y + h, scale)};
}

}  // namespace tv::gui
