// The programs the client carries to the server, embedded byte for byte
// when the client is built (from src/provision/server/).
#pragma once

#include <string_view>

namespace tv::provision {

// The installer, run as root with python3.
std::string_view installerScript();
// The network hook the installer puts in place.
std::string_view hookScript();
// The clients service the installer puts in place (invitations, list, revocation).
std::string_view clientsScript();

}  // namespace tv::provision
