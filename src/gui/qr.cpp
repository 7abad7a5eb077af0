#include "gui/qr.h"

#include <qrcodegen/qrcodegen.hpp>

#include <cstdint>

#include "gui/messages.h"

namespace tv::gui::qr {

Result<Symbol> encode(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  try {
    // Byte mode at exactly M: no higher level even where it would fit.
    QrCode code = QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                         QrCode::MAX_VERSION, -1, false);
    Symbol s;
    s.version = code.getVersion();
    s.size = code.getSize();
    s.dark.resize(static_cast<std::size_t>(s.size) * s.size);
    for (int y = 0; y < s.size; ++y)
      for (int x = 0; x < s.size; ++x) s.dark[static_cast<std::size_t>(y) * s.size + x] = code.getModule(x, y);
    return s;
  } catch (const qrcodegen::data_too_long&) {
    return Error(kTextQrTooLong, kDataTooLong);
  }
}

int modulePixels(int size, double scale, int room) {
  int m = static_cast<int>(kModule * scale);
  if (m < kMinModule) m = kMinModule;
  while (m > kMinModule && (size + 2 * kQuietZone) * m > room) --m;
  return m;
}

}  // namespace tv::gui::qr
