#include "wireguard/bind.h"
#include "wireguard/packet_device.h"

#include <charconv>

namespace tv::wireguard {

Error bindAlreadyOpenError() { return Error("bind is already open", kBindAlreadyOpen); }
Error wrongEndpointTypeError() { return Error("endpoint type does not correspond with bind type", kWrongEndpointType); }

Result<std::shared_ptr<const StdEndpoint>> StdEndpoint::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in address");
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Error("missing port in address");
    port = rest.substr(1);
    auto ip = IpAddr::parse(host);
    if (!ip || !ip->is6()) return Error("invalid IPv6 address");
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("missing port in address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Error("IPv6 addresses must be surrounded by square brackets");
  }
  auto ip = IpAddr::parse(host);
  if (!ip) return Error("unable to parse IP");
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return Error("invalid port");
  return std::make_shared<const StdEndpoint>(*ip, static_cast<std::uint16_t>(value));
}

std::string StdEndpoint::toString() const {
  if (ip_.is4()) return ip_.toString() + ":" + std::to_string(port_);
  return "[" + ip_.toString() + "]:" + std::to_string(port_);
}

std::vector<std::uint8_t> StdEndpoint::toBytes() const {
  std::vector<std::uint8_t> out;
  const auto& b = ip_.bytes();
  out.assign(b.begin(), b.begin() + (ip_.is4() ? 4 : 16));
  out.push_back(static_cast<std::uint8_t>(port_));
  out.push_back(static_cast<std::uint8_t>(port_ >> 8));
  return out;
}

bool StdEndpoint::equals(const Endpoint& other) const {
  auto* o = dynamic_cast<const StdEndpoint*>(&other);
  return o && o->port_ == port_ && o->ip_ == ip_;
}

bool EventChannel::send(DeviceEvent ev) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
  if (closed_) return false;
  q_.push_back(ev);
  cv_.notify_all();
  return true;
}

std::optional<DeviceEvent> EventChannel::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  auto ev = q_.front();
  q_.pop_front();
  cv_.notify_all();
  return ev;
}

void EventChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace tv::wireguard
