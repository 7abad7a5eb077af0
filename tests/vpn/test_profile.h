// A complete, valid profile for the connection tests, with fresh keys and
// the given overlay peers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "profile/profile.h"

namespace tv::vpn::test {

inline profile::Profile testProfile(std::vector<std::string> peers) {
  profile::Profile p;
  p.version = profile::kVersion;
  p.id = profile::newId();
  p.name = "Test";
  p.server = "200::1";
  p.port = 51840;
  p.address = "10.89.0.2/32";
  p.serverAddress = "10.89.0.1";
  p.privateKey = profile::newKey()->privateKey;
  p.serverPublicKey = profile::newKey()->publicKey;
  p.presharedKey = profile::randomKey();
  p.dns = "10.89.0.1";
  p.mtu = 1280;
  p.peers = std::move(peers);
  return p;
}

}  // namespace tv::vpn::test
