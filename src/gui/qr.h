// QR codes of share links: the symbol of a text (byte mode, error correction
// M, versions 1 to 40) and how large its modules are drawn. Portable; the
// export window draws the symbol with GDI.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"

namespace tv::gui::qr {

// Light modules around the symbol on every side, as the standard asks.
inline constexpr int kQuietZone = 4;
// Module size in pixels at 96 DPI; scaled with the DPI, never below kMinModule.
inline constexpr int kModule = 4;
inline constexpr int kMinModule = 2;
// Above this version a phone's camera may fail to read the code.
inline constexpr int kDenseVersion = 25;

struct Symbol {
  int version = 0;
  int size = 0;            // modules per side, without the quiet zone
  std::vector<bool> dark;  // row by row

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The symbol of text as bytes; the error kDataTooLong when even version 40
// cannot hold it.
inline constexpr ErrorKind kDataTooLong{"qr-too-long"};
Result<Symbol> encode(std::string_view text);

// Whole pixels per module: kModule × scale, truncated, made smaller (down to
// kMinModule) until the symbol with its quiet zone fits in `room` pixels.
int modulePixels(int size, double scale, int room);

}  // namespace tv::gui::qr
