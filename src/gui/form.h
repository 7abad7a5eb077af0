// The server form's own readings of its fields, before the request goes to
// the provisioning client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::gui {

// The port text read as a JSON integer: white space around it allowed; empty
// text, a leading zero, a fraction, an exponent, anything else, or a value
// outside the signed 64-bit range fails.
std::optional<std::int64_t> parsePort(std::string_view text);

// One peer per line: split at LF, trimmed (CR included), empty lines dropped.
std::vector<std::string> splitPeers(std::string_view text);

// Whether a private-key field holds the key itself (a PEM or OpenSSH text,
// recognised by "-----BEGIN") rather than the path of a key file.
bool holdsKeyText(std::string_view text);

}  // namespace tv::gui
