#include "overlay/node/wire.h"

#include <algorithm>

namespace tv::overlay {

void putUvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(std::uint8_t(v));
}

void putPath(Bytes& out, const Path& p) {
  for (auto port : p) putUvarint(out, port);
  putUvarint(out, 0);
}

std::size_t readUvarint(std::span<const std::uint8_t> in, std::uint64_t& v) {
  v = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
    std::uint8_t b = in[i];
    if (i == 9 && b > 1) return 0;  // overflows 64 bits
    v |= std::uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return i + 1;
  }
  return 0;
}

bool WireReader::uvarint(std::uint64_t& v) {
  std::size_t n = readUvarint(in_.subspan(pos_), v);
  if (!n) return false;
  pos_ += n;
  return true;
}

bool WireReader::path(Path& p) {
  p.clear();
  for (;;) {
    std::uint64_t port;
    if (!uvarint(port)) return false;
    if (port == 0) return true;
    p.push_back(port);
  }
}

namespace {
void putBytes(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
}  // namespace

void SigReq::encode(Bytes& out) const {
  putUvarint(out, seq);
  putUvarint(out, nonce);
}

std::optional<SigReq> SigReq::decode(std::span<const std::uint8_t> body) {
  WireReader r(body);
  SigReq m;
  if (!r.uvarint(m.seq) || !r.uvarint(m.nonce) || !r.atEnd()) return std::nullopt;
  return m;
}

void SigRes::encode(Bytes& out) const {
  putUvarint(out, seq);
  putUvarint(out, nonce);
  putUvarint(out, port);
  putBytes(out, psig);
}

std::optional<SigRes> SigRes::decode(std::span<const std::uint8_t> body) {
  WireReader r(body);
  SigRes m;
  if (!r.uvarint(m.seq) || !r.uvarint(m.nonce) || !r.uvarint(m.port) || !r.fixed(m.psig) || !r.atEnd())
    return std::nullopt;
  return m;
}

Bytes treeSigningBytes(const Key& node, const Key& parent, std::uint64_t seq, std::uint64_t nonce, std::uint64_t port) {
  Bytes b;
  b.reserve(64 + 30);
  putBytes(b, node);
  putBytes(b, parent);
  putUvarint(b, seq);
  putUvarint(b, nonce);
  putUvarint(b, port);
  return b;
}

void Announce::encode(Bytes& out) const {
  putBytes(out, key);
  putBytes(out, parent);
  res.encode(out);
  putBytes(out, sig);
}

std::optional<Announce> Announce::decode(std::span<const std::uint8_t> body) {
  WireReader r(body);
  Announce m;
  if (!r.fixed(m.key) || !r.fixed(m.parent) || !r.uvarint(m.res.seq) || !r.uvarint(m.res.nonce) ||
      !r.uvarint(m.res.port) || !r.fixed(m.res.psig) || !r.fixed(m.sig) || !r.atEnd())
    return std::nullopt;
  return m;
}

bool Announce::check() const {
  if (res.port == 0 && key != parent) return false;
  Bytes msg = treeSigningBytes(key, parent, res.seq, res.nonce, res.port);
  return verifySignature(key, msg, sig) && verifySignature(parent, msg, res.psig);
}

void PathLookup::encode(Bytes& out) const {
  putBytes(out, source);
  putBytes(out, dest);
  putPath(out, from);
}

std::optional<PathLookup> PathLookup::decode(std::span<const std::uint8_t> body) {
  WireReader r(body);
  PathLookup m;
  if (!r.fixed(m.source) || !r.fixed(m.dest) || !r.path(m.from) || !r.atEnd()) return std::nullopt;
  return m;
}

void PathNotify::encode(Bytes& out) const {
  putPath(out, path);
  putUvarint(out, watermark);
  putBytes(out, source);
  putBytes(out, dest);
  putUvarint(out, infoSeq);
  putPath(out, infoPath);
  putBytes(out, infoSig);
}

std::optional<PathNotify> PathNotify::decode(std::span<const std::uint8_t> body) {
  WireReader r(body);
  PathNotify m;
  if (!r.path(m.path) || !r.uvarint(m.watermark) || !r.fixed(m.source) || !r.fixed(m.dest) || !r.uvarint(m.infoSeq) ||
      !r.path(m.infoPath) || !r.fixed(m.infoSig) || !r.atEnd())
    return std::nullopt;
  return m;
}

Bytes pathInfoSigningBytes(std::uint64_t seq, const Path& path) {
  Bytes b;
  putUvarint(b, seq);
  putPath(b, path);
  return b;
}

void PathBroken::encode(Bytes& out) const {
  putPath(out, path);
  putUvarint(out, watermark);
  putBytes(out, source);
  putBytes(out, dest);
}

std::optional<PathBroken> PathBroken::decode(std::span<const std::uint8_t> body) {
  WireReader r(body);
  PathBroken m;
  if (!r.path(m.path) || !r.uvarint(m.watermark) || !r.fixed(m.source) || !r.fixed(m.dest) || !r.atEnd())
    return std::nullopt;
  return m;
}

void encodeTrafficHead(Bytes& out, const Path& path, const Path& from, const Key& source, const Key& dest,
                       std::uint64_t watermark) {
  putPath(out, path);
  putPath(out, from);
  putBytes(out, source);
  putBytes(out, dest);
  putUvarint(out, watermark);
}

void Traffic::encode(Bytes& out) const {
  encodeTrafficHead(out, path, from, source, dest, watermark);
  putBytes(out, payload);
}

bool Traffic::decodeHead(std::span<const std::uint8_t> body, Traffic& m, std::span<const std::uint8_t>& payload) {
  WireReader r(body);
  if (!r.path(m.path) || !r.path(m.from) || !r.fixed(m.source) || !r.fixed(m.dest) || !r.uvarint(m.watermark))
    return false;
  payload = r.rest();
  return true;
}

std::optional<Traffic> Traffic::decode(std::span<const std::uint8_t> body) {
  Traffic m;
  std::span<const std::uint8_t> rest;
  if (!decodeHead(body, m, rest)) return std::nullopt;
  m.payload.assign(rest.begin(), rest.end());
  return m;
}

Bytes FramePool::take() {
  if (free_.empty()) return {};
  Bytes b = std::move(free_.back());
  free_.pop_back();
  b.clear();
  return b;
}

void FramePool::give(Bytes&& frame) {
  if (free_.size() >= kMaxKept || frame.capacity() == 0 || frame.capacity() > kMaxKeptCapacity) return;
  free_.push_back(std::move(frame));
}

Bytes makeFrame(MsgType type, std::span<const std::uint8_t> body) {
  Bytes f;
  f.reserve(body.size() + 4);
  putUvarint(f, body.size() + 1);
  f.push_back(static_cast<std::uint8_t>(type));
  putBytes(f, body);
  return f;
}

void FrameReader::keepView() {
  if (view_.empty()) return;
  buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(start_));
  start_ = 0;
  buf_.insert(buf_.end(), view_.begin(), view_.end());
  view_ = {};
}

void FrameReader::feedView(std::span<const std::uint8_t> data) {
  if (err_ != Error::none) return;
  if (!view_.empty()) {
    feed(data);
    return;
  }
  // A frame begun in the buffer takes from data only what completes it; the
  // rest is read where it lies.
  while (start_ < buf_.size() && !data.empty()) {
    std::span<const std::uint8_t> held(buf_.data() + start_, buf_.size() - start_);
    std::uint64_t n = 0;
    std::size_t hl = readUvarint(held, n);
    std::size_t take = 1;  // the length is not whole yet: a byte at a time
    if (hl != 0) {
      if (n == 0 || n > kMaxFrameSize || held.size() - hl >= n) break;  // nextView tells
      take = std::min<std::size_t>(n - (held.size() - hl), data.size());
    } else if (held.size() >= 10) {
      break;
    }
    buf_.insert(buf_.end(), data.begin(), data.begin() + std::ptrdiff_t(take));
    data = data.subspan(take);
  }
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  view_ = data;
}

void FrameReader::feed(std::span<const std::uint8_t> data) {
  if (err_ != Error::none) return;
  keepView();
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > kFrameReaderCompactAfter) {
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

std::optional<Bytes> FrameReader::next() {
  auto v = nextView();
  if (!v) return std::nullopt;
  return Bytes(v->begin(), v->end());
}

std::optional<std::span<const std::uint8_t>> FrameReader::nextView() {
  for (;;) {
    if (err_ != Error::none) return std::nullopt;
    // What the buffer holds comes before the view.
    const bool fromView = start_ == buf_.size() && !view_.empty();
    std::span<const std::uint8_t> avail =
        fromView ? view_ : std::span<const std::uint8_t>(buf_.data() + start_, buf_.size() - start_);
    std::uint64_t n = 0;
    std::size_t hl = readUvarint(avail, n);
    if (hl == 0) {
      // Either more bytes are needed or the length is malformed.
      if (avail.size() >= 10) {
        err_ = Error::oversized;
        return std::nullopt;
      }
    } else if (n == 0) {
      err_ = Error::empty;
      return std::nullopt;
    } else if (n > kMaxFrameSize) {
      err_ = Error::oversized;
      return std::nullopt;
    } else if (avail.size() - hl >= n) {
      auto out = avail.subspan(hl, n);
      if (fromView) {
        view_ = view_.subspan(hl + n);
      } else {
        start_ += hl + n;
        if (start_ == buf_.size()) {
          // Emptied: what comes next is read from the view.
          buf_.clear();
          start_ = 0;
        }
      }
      return out;
    }
    // An unfinished frame: the view's bytes join the buffer (a buffered
    // start is completed from the view, which then has more to give).
    if (view_.empty()) return std::nullopt;
    keepView();
  }
}

}  // namespace tv::overlay
