// The Linux system layer: a TUN interface configured through rtnetlink,
// split and bypass routes through rtnetlink, the resolver through
// systemd-resolved or the resolver file, and DNS-leak blocking through an
// nftables table owned by the process.
#pragma once

#include <memory>
#include <string>

#include "vpn/platform.h"

namespace tv::vpn::sys {

struct LinuxOptions {
  std::string adapterName = "torvane";
  // Empty: the profile store's folder.
  std::string dataDir;
  enum class Dns { automatic, resolved, file };
  // automatic: systemd-resolved when it runs, the resolver file otherwise.
  Dns dns = Dns::automatic;
  std::string resolvConf = "/etc/resolv.conf";
  // Where the resolver file's previous content is kept while connected, so
  // that the next start can put it back after a crash.
  std::string resolvBackup = "/var/lib/torvane/resolv.conf.saved";
  // Held while a connection runs: one connection at a time per machine.
  std::string lockFile = "/var/lib/torvane/connection.lock";
  std::string nftTable = "torvane";
};

// Seconds a bypass host route lives without renewal (IPv6; IPv4 routes on
// Linux have no lifetime and are deleted by the run, or by the next run's
// start after a crash).
inline constexpr std::uint32_t kBypassLifetime = 30;

std::unique_ptr<Platform> makeLinuxPlatform(LinuxOptions options = {});

// The interface's IPv6 address, the same on every machine.
inline constexpr const char* kAdapterIPv6 = "fdfe:7967:6700::1";

}  // namespace tv::vpn::sys
