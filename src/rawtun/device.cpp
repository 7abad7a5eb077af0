#include "rawtun/device.h"

#include <algorithm>

namespace tv::rawtun {

std::shared_ptr<Device> Device::create(std::shared_ptr<PacketStream> rw, std::int64_t mtu) {
  return std::make_shared<Device>(std::move(rw), mtu);
}

Device::Device(std::shared_ptr<PacketStream> rw, std::int64_t mtu)
    : rw_(std::move(rw)), mtu_(mtu), batch_(std::max<std::size_t>(1, rw_->batchSize())) {
  // Room for exactly this one event: the send cannot block.
  events_.send(wireguard::DeviceEvent::up);
}

Result<std::size_t> Device::read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                 std::size_t offset) {
  // A stream without batches reads one packet here.
  return rw_->readPackets(buffers, sizes, offset);
}

Device::Written Device::writePackets(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
  if (batch_ > 1) {
    auto n = rw_->writePackets(buffers, offset);
    if (!n) return {0, n.error()};
    return {*n, {}};
  }
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    auto packet = buffers[i].subspan(offset);
    auto n = rw_->write(packet);
    if (!n) return {i, n.error()};
    if (*n < packet.size()) return {i, Error("short write", kShortWrite)};
  }
  return {buffers.size(), {}};
}

Result<std::size_t> Device::write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
  auto w = writePackets(buffers, offset);
  if (!w.status) return w.status.error();
  return w.count;
}

Status Device::close() {
  if (!once_.claim()) return {};
  auto st = rw_->close();
  events_.close();
  return st;
}

}  // namespace tv::rawtun
