// Segmentation and coalescing for a TUN interface that trades packets with a
// virtio-net header in front (Linux IFF_VNET_HDR), written without any system
// header so that it builds and is tested everywhere.
//
// From the kernel: with TSO the kernel hands over one large TCP packet (up to
// 64 KiB) with gso_size, the segment payload; Segments cuts it into the IP
// packets that would have gone out one by one, each with correct lengths,
// IPv4 identification, TCP sequence number, flags and checksums. A packet
// that only waits for its checksum (NEEDS_CSUM without GSO) gets it.
//
// To the kernel: coalesce() merges consecutive in-order TCP segments of one
// flow in a batch into one large packet with a virtio header asking the kernel
// to treat it as the segments it was made of (as the kernel's own GRO would);
// everything else goes out unchanged behind an empty header. Only segments
// whose TCP checksum holds are merged, as the kernel's GRO does: the merged
// packet's checksum is the kernel's to trust, not to check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace tv::vpn::offload {

// struct virtio_net_hdr, little-endian (as the kernel uses it on every
// little-endian host).
inline constexpr std::size_t kVirtioHeaderSize = 10;
inline constexpr std::uint8_t kNeedsChecksum = 1;
inline constexpr std::uint8_t kDataValid = 2;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoUdp = 3;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;

  static VirtioHeader decode(std::span<const std::uint8_t, kVirtioHeaderSize> bytes);
  void encode(std::span<std::uint8_t, kVirtioHeaderSize> bytes) const;
  bool operator==(const VirtioHeader&) const = default;
};

// Why a packet from the kernel was refused; the packet is dropped and counted.
inline constexpr ErrorKind kShortPacket{"packet shorter than its headers"};
inline constexpr ErrorKind kUnsupportedGso{"unsupported segmentation type"};
inline constexpr ErrorKind kBadChecksumPlace{"checksum place outside the packet"};
inline constexpr ErrorKind kBadIpHeader{"bad IP header for segmentation"};
inline constexpr ErrorKind kBadTcpHeader{"bad TCP header for segmentation"};

// A counter for each refusal kind above, and kShortBuffer (a segment larger
// than the reader's buffer).
struct DropCounts {
  static constexpr std::size_t kKinds = 6;
  std::array<std::uint64_t, kKinds> counts{};
  void count(const Error& e);
  std::uint64_t of(const ErrorKind& kind) const;
  std::uint64_t total() const;
};

// A packet read from the kernel, checked, and how it is cut. It refers to the
// packet's bytes, which must outlive it.
class Segments {
 public:
  Segments() = default;
  // Checks `packet` (the bytes after the virtio header) against `header`.
  static Result<Segments> parse(const VirtioHeader& header, std::span<const std::uint8_t> packet);

  std::size_t count() const { return count_; }
  // The length of segment i (i < count()); the first is the longest.
  std::size_t size(std::size_t i) const;
  // Writes segment i into out; false when out is shorter than size(i).
  bool write(std::size_t i, std::span<std::uint8_t> out) const;

 private:
  enum class Kind : std::uint8_t { plain, checksum, tcp4, tcp6 };
  std::span<const std::uint8_t> packet_;
  Kind kind_ = Kind::plain;
  std::size_t count_ = 0;
  std::size_t headerLength_ = 0;  // IP and TCP headers (tcp4, tcp6)
  std::size_t gsoSize_ = 0;
  std::size_t checksumStart_ = 0;
  std::size_t checksumOffset_ = 0;
};

// What coalesce() made of a batch: items in the order the kernel gets them.
// Item i is the bytes heads[headBegin, headBegin + headLength) (its virtio
// header, and for a merged packet the rewritten IP and TCP headers of its
// first segment) followed, for each of its members m, by packets[m] from
// byte `skip` on (0 for a packet passed as is; its headers' length for
// merged segments, whose payloads are joined).
struct Coalesced {
  struct Item {
    std::uint32_t headBegin = 0;
    std::uint32_t headLength = 0;
    std::uint32_t memberBegin = 0;  // into members
    std::uint32_t memberCount = 0;
    std::uint32_t skip = 0;
  };
  std::vector<Item> items;
  std::vector<std::uint8_t> heads;
  std::vector<std::uint32_t> members;
};

// The largest packet coalesce() makes, the virtio header not counted.
inline constexpr std::size_t kMaxCoalesced = 65535;

// Plans how `packets` (whole IP packets, no virtio header) go to the kernel;
// `out` is cleared first and may be reused from call to call. Packets of one
// flow keep their order.
void coalesce(std::span<const std::span<const std::uint8_t>> packets, Coalesced& out);

// The Internet checksum's one's-complement sum of bytes, folded to 16 bits
// and in network byte order as a number, added to `initial` (as folded).
std::uint16_t onesSum(std::span<const std::uint8_t> bytes, std::uint16_t initial = 0);

}  // namespace tv::vpn::offload
