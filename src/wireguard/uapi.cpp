// The text configuration: ipcSet applies "key=value" lines, ipcGet reports
// the device and its peers in the same form.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "wireguard/device_impl.h"

namespace tv::wireguard {
namespace {

constexpr int kEio = -5;
constexpr int kEinval = -22;
constexpr int kEproto = -71;
constexpr int kEaddrinuse = -98;
constexpr std::size_t kMaxLine = 64 * 1024;

Error ipcError(int code, const std::string& text) { return Error("IPC error " + std::to_string(code) + ": " + text); }

Error ipcError(int code, const std::string& prefix, const Error& cause) {
  return cause.wrapAs("IPC error " + std::to_string(code) + ": " + prefix + ": " + cause.message());
}

// A 32-byte key in hex, with the failure texts of Go's encoding/hex.
Result<Key> parseKeyHex(std::string_view s) {
  Key k{};
  crypto::Wiper kWiper{k.data(), k.size()};  // the caller wipes its copy
  std::size_t pairs = s.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    int hi = hexDigitValue(s[2 * i]), lo = hexDigitValue(s[2 * i + 1]);
    char bad = hi < 0 ? s[2 * i] : lo < 0 ? s[2 * i + 1] : 0;
    if (hi < 0 || lo < 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(bad));
      return Error(buf);
    }
    if (i < k.size()) k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (s.size() % 2 == 1) {
    if (hexDigitValue(s.back()) < 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(s.back()));
      return Error(buf);
    }
    return Error("encoding/hex: odd length hex string");
  }
  if (pairs != k.size()) return Error("hex string does not fit the slice");
  return k;
}

// Decimal with Go's strconv.ParseUint texts. Values are never keys, but long
// ones are cut short in messages anyway.
Result<std::uint64_t> parseUint(std::string_view s, int bits) {
  std::string shown(s.substr(0, 32));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  bool syntax = s.empty() || p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range);
  if (syntax) return Error("strconv.ParseUint: parsing \"" + shown + "\": invalid syntax");
  std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  if (ec == std::errc::result_out_of_range || v > max)
    return Error("strconv.ParseUint: parsing \"" + shown + "\": value out of range");
  return v;
}

// A line that is not a well-formed setting may still hold key material;
// such text is not repeated in errors.
std::string shownText(std::string_view s) {
  std::size_t run = 0;
  for (char c : s) {
    bool keyish = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    run = keyish ? run + 1 : 0;
    if (run >= 40) return "(redacted)";
  }
  return std::string(s);
}

}  // namespace

int ipcErrorCode(const Error& e) {
  constexpr std::string_view prefix = "IPC error ";
  const auto& m = e.message();
  if (m.compare(0, prefix.size(), prefix) != 0) return 0;
  int code = 0;
  auto begin = m.data() + prefix.size();
  std::from_chars(begin, m.data() + m.size(), code);
  return code;
}

struct DeviceImpl::IpcState {
  std::shared_ptr<Peer> peer;
  bool inPeer = false;
  bool dummy = false;
  bool created = false;
  bool keepaliveTurnedOn = false;
};

void DeviceImpl::ipcPeerDone(IpcState& st) {
  if (!st.inPeer || st.dummy || !st.peer) return;
  if (up_.load()) {
    st.peer->start();
    if (st.keepaliveTurnedOn) st.peer->sendKeepalive();
    st.peer->sendStaged();
  }
}

Status DeviceImpl::ipcLine(IpcState& st, std::string_view key, std::string_view value) {
  if (key == "public_key") return ipcBeginPeer(st, value);
  return st.inPeer ? ipcPeerLine(st, key, value) : ipcDeviceLine(key, value);
}

// "public_key" ends the peer before it (or the device's lines) and selects or
// creates the peer the following lines configure.
Status DeviceImpl::ipcBeginPeer(IpcState& st, std::string_view value) {
  ipcPeerDone(st);
  st = IpcState{};
  st.inPeer = true;
  auto k = parseKeyHex(value);
  if (!k) return ipcError(kEinval, "failed to get peer by public key", k.error());
  Identity id = identity();
  st.dummy = id.present && crypto::equal(id.pub.data(), k->data(), k->size());
  crypto::wipe(&id, sizeof id);
  if (st.dummy) {
    st.peer = nullptr;
    return {};
  }
  st.peer = lookupPeer(*k);
  if (!st.peer) {
    st.peer = newPeer(*k);
    if (!st.peer) return ipcError(kEinval, "failed to create new peer: too many peers");
    st.created = true;
    verbose(st.peer->name + " - UAPI: Created");
  }
  return {};
}

Status DeviceImpl::ipcDeviceLine(std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto k = parseKeyHex(value);
    if (!k) return ipcError(kEinval, "failed to set private_key", k.error());
    verbose("UAPI: Updating private key");
    auto r = setPrivateKey(*k);
    crypto::wipe(k->data(), k->size());
    return r;
  }
  if (key == "listen_port") {
    auto port = parseUint(value, 16);
    if (!port) return ipcError(kEinval, "failed to parse listen_port", port.error());
    verbose("UAPI: Updating listen port");
    std::lock_guard net(netMu_);
    port_ = static_cast<std::uint16_t>(*port);
    if (!up_.load()) {
      bindCloseLocked();
      return {};
    }
    if (auto s = bindUpdateLocked(); !s) return ipcError(kEaddrinuse, "failed to set listen_port", s.error());
    return {};
  }
  if (key == "fwmark") {
    auto mark = parseUint(value, 32);
    if (!mark) return ipcError(kEinval, "invalid fwmark", mark.error());
    verbose("UAPI: Updating fwmark");
    std::lock_guard net(netMu_);
    if (fwmark_ == *mark) return {};
    fwmark_ = static_cast<std::uint32_t>(*mark);
    if (up_.load())
      if (auto s = bind->setMark(fwmark_); !s) return ipcError(kEaddrinuse, "failed to update fwmark", s.error());
    return {};
  }
  if (key == "replace_peers") {
    if (value != "true") return ipcError(kEinval, "failed to set replace_peers, invalid value: " + shownText(value));
    verbose("UAPI: Removing all peers");
    removeAllPeers();
    return {};
  }
  return ipcError(kEinval, "invalid UAPI device key: " + shownText(key));
}

Status DeviceImpl::ipcPeerLine(IpcState& st, std::string_view key, std::string_view value) {
  auto& peer = st.peer;
  if (key == "update_only") {
    if (value != "true") return ipcError(kEinval, "failed to set update only, invalid value: " + shownText(value));
    if (st.created && !st.dummy) {
      removePeer(peer->publicKey);
      peer = nullptr;
      st.dummy = true;
    }
    return {};
  }
  if (key == "remove") {
    if (value != "true") return ipcError(kEinval, "failed to set remove, invalid value: " + shownText(value));
    if (!st.dummy) {
      verbose(peer->name + " - UAPI: Removing");
      removePeer(peer->publicKey);
    }
    peer = nullptr;
    st.dummy = true;
    return {};
  }
  if (key == "preshared_key") {
    auto k = parseKeyHex(value);
    if (!k) return ipcError(kEinval, "failed to set preshared key", k.error());
    if (!st.dummy) {
      std::lock_guard lock(peer->mu);
      peer->hs.presharedKey = *k;
    }
    crypto::wipe(k->data(), k->size());
    return {};
  }
  if (key == "endpoint") {
    auto ep = bind->parseEndpoint(value);
    if (!ep) return ipcError(kEinval, "failed to set endpoint " + shownText(value), ep.error());
    if (!st.dummy) {
      std::lock_guard lock(peer->mu);
      peer->endpoint = *ep;
    }
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    auto secs = parseUint(value, 16);
    if (!secs) return ipcError(kEinval, "failed to set persistent keepalive interval", secs.error());
    if (!st.dummy) {
      auto old = peer->keepaliveInterval.exchange(static_cast<std::uint16_t>(*secs));
      st.keepaliveTurnedOn = old == 0 && *secs != 0;
    }
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (value != "true") return ipcError(kEinval, "failed to replace allowedips, invalid value: " + shownText(value));
    if (!st.dummy) allowedIps.removeByOwner(peer.get());
    return {};
  }
  if (key == "allowed_ip") {
    bool add = true;
    std::string_view text = value;
    if (!text.empty() && text.front() == '-') {
      add = false;
      text.remove_prefix(1);
    }
    auto prefix = IpPrefix::parse(text);
    if (!prefix) return ipcError(kEinval, "failed to set allowed ip: invalid prefix " + shownText(value));
    if (st.dummy) return {};
    std::shared_lock lock(peersMu_);
    if (add) allowedIps.insert(*prefix, peer.get());
    else allowedIps.remove(*prefix, peer.get());
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return ipcError(kEinval, "invalid protocol version: " + shownText(value));
    return {};
  }
  return ipcError(kEinval, "invalid UAPI peer key: " + shownText(key));
}

Status DeviceImpl::ipcSet(std::string_view text) {
  std::lock_guard ipc(ipcMu_);
  IpcState st;
  Status result;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      result = ipcError(kEio, "failed to read input: token too long");
      break;
    }
    if (line.empty()) break;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      result = ipcError(kEproto, "failed to parse line \"" + shownText(line) + "\"");
      break;
    }
    result = ipcLine(st, line.substr(0, eq), line.substr(eq + 1));
    if (!result) break;
  }
  if (result) {
    ipcPeerDone(st);
  } else {
    error(result.error().message());
  }
  return result;
}

Result<Device::Stats> DeviceImpl::stats() {
  Stats out;
  std::shared_lock lock(peersMu_);
  for (auto& [key, p] : peers_) {
    out.lastHandshakeSec = std::max<std::int64_t>(out.lastHandshakeSec, p->lastHandshakeNs.load() / 1000000000);
    out.txBytes += static_cast<std::int64_t>(p->txBytes.load());
    out.rxBytes += static_cast<std::int64_t>(p->rxBytes.load());
  }
  return out;
}

Result<std::string> DeviceImpl::ipcGet() {
  std::lock_guard ipc(ipcMu_);
  // The text holds keys from its first line on: it grows into buffers of its
  // own, wiping each one it leaves, and the caller wipes the last.
  std::string out;
  out.reserve(1024);
  auto line = [&](std::string_view k, const std::string& v) {
    std::size_t need = out.size() + k.size() + v.size() + 2;
    if (need > out.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(need, 2 * out.capacity()));
      bigger.append(out);
      crypto::wipe(out.data(), out.size());
      out.swap(bigger);
    }
    out.append(k).append("=").append(v).append("\n");
  };
  auto secretLine = [&](std::string_view k, const Key& key) {
    std::string hex = hexEncode(key);
    line(k, hex);
    crypto::wipe(hex.data(), hex.size());
  };
  {
    Identity id = identity();
    if (id.present) secretLine("private_key", id.priv);
    crypto::wipe(&id, sizeof id);
  }
  {
    std::lock_guard net(netMu_);
    if (port_ != 0) line("listen_port", std::to_string(port_));
    if (fwmark_ != 0) line("fwmark", std::to_string(fwmark_));
  }
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock lock(peersMu_);
    for (auto& k : peerOrder_) list.push_back(peers_.at(k));
  }
  for (auto& p : list) {
    Key psk;
    EndpointPtr ep;
    {
      std::lock_guard lock(p->mu);
      psk = p->hs.presharedKey;
      ep = p->endpoint;
    }
    line("public_key", hexEncode(p->publicKey));
    secretLine("preshared_key", psk);
    crypto::wipe(psk.data(), psk.size());
    line("protocol_version", "1");
    if (ep) line("endpoint", ep->toString());
    std::int64_t ns = p->lastHandshakeNs.load();
    line("last_handshake_time_sec", std::to_string(ns / 1000000000));
    line("last_handshake_time_nsec", std::to_string(ns % 1000000000));
    line("tx_bytes", std::to_string(p->txBytes.load()));
    line("rx_bytes", std::to_string(p->rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(p->keepaliveInterval.load()));
    for (auto& prefix : allowedIps.entriesFor(p.get())) line("allowed_ip", prefix.toString());
  }
  return out;
}

}  // namespace tv::wireguard
