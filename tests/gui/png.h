// Captured window pixels and a PNG writer for the screenshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv::gui::testing {

struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Image {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;  // row by row from the top
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// 8-bit RGB PNG; false when the file cannot be written.
bool writePng(const Image& image, const std::string& path);

}  // namespace tv::gui::testing
