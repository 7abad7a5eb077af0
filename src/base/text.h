// Text helpers: hex, base64 (standard and URL-safe), trimming, UTF-16.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

using Bytes = std::vector<std::uint8_t>;

// The value of one hexadecimal digit of either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexEncode(std::span<const std::uint8_t> data);  // lower case
// Even number of hex digits of either case, nothing else.
std::optional<Bytes> hexDecode(std::string_view text);

// RFC 4648 base64 with '=' padding. Decoding skips CR and LF and is strict
// otherwise (padding required, no stray characters, no non-zero spare bits).
std::string base64Encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64Decode(std::string_view text);
// RFC 4648 section 5 alphabet, no padding. Decoding skips CR and LF and
// refuses '=' and anything outside the alphabet.
std::string base64UrlEncode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool validUtf8(std::string_view s);

// A text from outside (a server, a peer, someone else's link) made safe to
// show on one line of a terminal, a status line, a log or a message box:
// control characters (C0 including TAB, CR and LF; DEL; C1), the line and
// paragraph separators and the bidirectional embeddings, overrides, isolates
// and marks become '?', and every byte of an invalid UTF-8 sequence becomes
// U+FFFD. An escape sequence thus loses its ESC (or its C1 introducer) and
// stays as plain text.
std::string displayText(std::string_view s);
// The same for a text of several lines: each line as displayText, the line
// breaks between them (LF, or CR LF) kept as LF.
std::string displayLines(std::string_view s);

// Removes white space (ASCII and Unicode White_Space in UTF-8) from both ends.
std::string_view trimSpace(std::string_view s);

// UTF-8 <-> UTF-16 (Windows wide strings). Invalid sequences become U+FFFD.
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tv
