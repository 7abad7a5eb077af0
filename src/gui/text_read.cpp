#include "gui/text_read.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace tv::gui {

std::string readCapped(const TextSource& source) {
  std::size_t n = std::min(source.length(), kMaxTextUnits);
  std::vector<wchar_t> buf(n + 1, L'\0');
  source.read(buf.data(), buf.size());
  buf.back() = L'\0';
  std::wstring_view text(buf.data());
  return fromWide(text);
}

}  // namespace tv::gui
