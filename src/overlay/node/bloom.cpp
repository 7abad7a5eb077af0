#include "overlay/node/bloom.h"

namespace tv::overlay {

namespace {

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t fmix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;

}  // namespace

std::array<std::uint64_t, 2> murmur3x64(std::span<const std::uint8_t> data) {
  std::uint64_t h1 = 0, h2 = 0;
  const std::size_t nblocks = data.size() / 16;
  for (std::size_t i = 0; i < nblocks; ++i) {
    std::uint64_t k1 = le64(data.data() + i * 16);
    std::uint64_t k2 = le64(data.data() + i * 16 + 8);
    k1 *= c1;
    k1 = rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const std::uint8_t* tail = data.data() + nblocks * 16;
  std::size_t rem = data.size() & 15;
  std::uint64_t k1 = 0, k2 = 0;
  for (std::size_t i = rem; i > 8; --i) k2 ^= std::uint64_t(tail[i - 1]) << (8 * (i - 9));
  if (rem > 8) {
    k2 *= c2;
    k2 = rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  for (std::size_t i = std::min<std::size_t>(rem, 8); i > 0; --i) k1 ^= std::uint64_t(tail[i - 1]) << (8 * (i - 1));
  if (rem > 0) {
    k1 *= c1;
    k1 = rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }
  h1 ^= data.size();
  h2 ^= data.size();
  h1 += h2;
  h2 += h1;
  h1 = fmix(h1);
  h2 = fmix(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

std::array<std::uint32_t, Bloom::kHashes> Bloom::locations(std::span<const std::uint8_t> data) {
  auto a = murmur3x64(data);
  Bytes ext(data.begin(), data.end());
  ext.push_back(1);
  auto b = murmur3x64(ext);
  const std::uint64_t h[4] = {a[0], a[1], b[0], b[1]};
  std::array<std::uint32_t, kHashes> out{};
  for (std::uint64_t i = 0; i < kHashes; ++i) {
    std::uint64_t v = h[i % 2] + i * h[2 + (((i + (i % 2)) % 4) / 2)];
    out[i] = std::uint32_t(v % kBits);
  }
  return out;
}

void Bloom::add(std::span<const std::uint8_t> data) {
  for (auto b : locations(data)) w_[b / 64] |= std::uint64_t{1} << (b % 64);
}

bool Bloom::test(std::span<const std::uint8_t> data) const {
  for (auto b : locations(data))
    if (!(w_[b / 64] & (std::uint64_t{1} << (b % 64)))) return false;
  return true;
}

void Bloom::merge(const Bloom& o) {
  for (std::size_t i = 0; i < kWords; ++i) w_[i] |= o.w_[i];
}

bool Bloom::empty() const {
  for (auto w : w_)
    if (w) return false;
  return true;
}

void Bloom::encode(Bytes& out) const {
  std::uint8_t f0[16] = {}, f1[16] = {};
  for (std::size_t i = 0; i < kWords; ++i) {
    if (w_[i] == 0) f0[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    else if (w_[i] == ~std::uint64_t{0}) f1[i / 8] |= std::uint8_t(0x80 >> (i % 8));
  }
  out.insert(out.end(), f0, f0 + 16);
  out.insert(out.end(), f1, f1 + 16);
  for (auto w : w_) {
    if (w == 0 || w == ~std::uint64_t{0}) continue;
    for (int s = 56; s >= 0; s -= 8) out.push_back(std::uint8_t(w >> s));
  }
}

std::optional<Bloom> Bloom::decode(std::span<const std::uint8_t> body) {
  if (body.size() < 32) return std::nullopt;
  const std::uint8_t* f0 = body.data();
  const std::uint8_t* f1 = body.data() + 16;
  std::size_t pos = 32;
  Bloom b;
  for (std::size_t i = 0; i < kWords; ++i) {
    bool z = f0[i / 8] & (0x80 >> (i % 8));
    bool o = f1[i / 8] & (0x80 >> (i % 8));
    if (z && o) return std::nullopt;
    if (z) continue;
    if (o) {
      b.w_[i] = ~std::uint64_t{0};
      continue;
    }
    if (body.size() - pos < 8) return std::nullopt;
    std::uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w = (w << 8) | body[pos + k];
    pos += 8;
    b.w_[i] = w;
  }
  if (pos != body.size()) return std::nullopt;
  return b;
}

}  // namespace tv::overlay
