// Peer-link wire format: varints, coordinate paths, frames and the bodies of
// the router's messages. Decoders reject truncated input and trailing bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/text.h"
#include "overlay/node/identity.h"

namespace tv::overlay {

using Path = std::vector<std::uint64_t>;

inline constexpr std::size_t kMaxFrameSize = 131070;
// A frame reader drops the bytes it has consumed once they pass this size.
inline constexpr std::size_t kFrameReaderCompactAfter = 64 * 1024;
inline constexpr std::uint64_t kNoWatermark = ~std::uint64_t{0};

enum class MsgType : std::uint8_t {
  dummy = 0,
  keepalive = 1,
  sigReq = 2,
  sigRes = 3,
  announce = 4,
  bloom = 5,
  lookup = 6,
  notify = 7,
  broken = 8,
  traffic = 9,
};

void putUvarint(Bytes& out, std::uint64_t v);
void putPath(Bytes& out, const Path& p);

// Sequential decoder over a byte span.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> in) : in_(in) {}
  bool uvarint(std::uint64_t& v);
  bool path(Path& p);
  template <std::size_t N>
  bool fixed(std::array<std::uint8_t, N>& out) {
    if (in_.size() - pos_ < N) return false;
    std::copy_n(in_.begin() + pos_, N, out.begin());
    pos_ += N;
    return true;
  }
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  bool atEnd() const { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Decodes one uvarint from the front of `in`; returns its length (0 when it is
// truncated or longer than 64 bits).
std::size_t readUvarint(std::span<const std::uint8_t> in, std::uint64_t& v);

struct SigReq {
  std::uint64_t seq = 0;
  std::uint64_t nonce = 0;
  void encode(Bytes& out) const;
  static std::optional<SigReq> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const SigReq&, const SigReq&) = default;
};

struct SigRes {
  std::uint64_t seq = 0;
  std::uint64_t nonce = 0;
  std::uint64_t port = 0;
  Signature psig{};
  void encode(Bytes& out) const;
  static std::optional<SigRes> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const SigRes&, const SigRes&) = default;
};

// The bytes a parent and a child sign: node ‖ parent ‖ seq ‖ nonce ‖ port.
Bytes treeSigningBytes(const Key& node, const Key& parent, std::uint64_t seq, std::uint64_t nonce, std::uint64_t port);

struct Announce {
  Key key{};
  Key parent{};
  SigRes res;
  Signature sig{};
  void encode(Bytes& out) const;
  static std::optional<Announce> decode(std::span<const std::uint8_t> body);
  // The structural and signature checks a receiver applies.
  bool check() const;
  friend bool operator==(const Announce&, const Announce&) = default;
};

struct PathLookup {
  Key source{};
  Key dest{};
  Path from;
  void encode(Bytes& out) const;
  static std::optional<PathLookup> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const PathLookup&, const PathLookup&) = default;
};

struct PathNotify {
  Path path;
  std::uint64_t watermark = kNoWatermark;
  Key source{};
  Key dest{};
  std::uint64_t infoSeq = 0;
  Path infoPath;
  Signature infoSig{};
  void encode(Bytes& out) const;
  static std::optional<PathNotify> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const PathNotify&, const PathNotify&) = default;
};

// The bytes a node signs for its path info: uvarint(seq) ‖ path.
Bytes pathInfoSigningBytes(std::uint64_t seq, const Path& path);

struct PathBroken {
  Path path;
  std::uint64_t watermark = kNoWatermark;
  Key source{};
  Key dest{};
  void encode(Bytes& out) const;
  static std::optional<PathBroken> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const PathBroken&, const PathBroken&) = default;
};

struct Traffic {
  Path path;
  Path from;
  Key source{};
  Key dest{};
  std::uint64_t watermark = kNoWatermark;
  Bytes payload;
  void encode(Bytes& out) const;
  static std::optional<Traffic> decode(std::span<const std::uint8_t> body);
  // Everything before the payload, which is left where it lies: into `m`
  // (its payload untouched; its paths keep their capacity).
  static bool decodeHead(std::span<const std::uint8_t> body, Traffic& m, std::span<const std::uint8_t>& payload);
  friend bool operator==(const Traffic&, const Traffic&) = default;
};
// What goes before a Traffic payload on the wire.
void encodeTrafficHead(Bytes& out, const Path& path, const Path& from, const Key& source, const Key& dest,
                       std::uint64_t watermark);

// Frame buffers handed round between the router, which fills them with our
// own traffic, and the links, which give them back once they are written, so
// that a packet costs no allocation. One thread only (the node's loop).
class FramePool {
 public:
  Bytes take();
  void give(Bytes&& frame);
  std::size_t kept() const { return free_.size(); }

  // At most this many buffers are kept, none larger than kMaxKeptCapacity.
  static constexpr std::size_t kMaxKept = 128;
  static constexpr std::size_t kMaxKeptCapacity = 4096;

 private:
  std::vector<Bytes> free_;
};

// A whole frame: uvarint(1 + body size) ‖ type ‖ body.
Bytes makeFrame(MsgType type, std::span<const std::uint8_t> body);
template <class M>
Bytes encodeFrame(MsgType type, const M& m) {
  Bytes body;
  m.encode(body);
  return makeFrame(type, body);
}

// Splits a byte stream into frames.
class FrameReader {
 public:
  enum class Error { none, empty, oversized };
  void feed(std::span<const std::uint8_t> data);
  // The same without copying whole frames: `data` must stay valid until
  // nextView() has returned nothing (which copies the start of a frame the
  // data ends in, if any) or the next feed. Of a frame begun in an earlier
  // feed only its rest is copied.
  void feedView(std::span<const std::uint8_t> data);
  // The next whole frame's payload (type byte first), if one is buffered.
  // After an error, nothing more is returned and error() tells which.
  std::optional<Bytes> next();
  // The same without a copy: the bytes stay valid until the next feed or
  // nextView.
  std::optional<std::span<const std::uint8_t>> nextView();
  Error error() const { return err_; }

 private:
  void keepView();

  Bytes buf_;
  std::size_t start_ = 0;
  std::span<const std::uint8_t> view_;  // fed by feedView, not yet taken
  Error err_ = Error::none;
};

}  // namespace tv::overlay
