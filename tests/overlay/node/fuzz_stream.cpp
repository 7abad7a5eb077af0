// The link's frame reader fed one byte stream in pieces cut where the input
// says (frames split across reads, several frames in one read, reads taken
// only now and then), both copied in and read where they lie: the frames and
// the final error must be exactly those of the same stream read in one piece.
//
// Input: [repeat][cuts n][n × (u16 le: piece size, top bit: take frames after it)][stream…];
// the stream is the rest of the input repeated 1 + repeat % 32 times, so that
// long streams pass the point where the reader drops consumed bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "overlay/node/wire.h"

using namespace tv;
using namespace tv::overlay;

namespace {

struct Outcome {
  std::vector<Bytes> frames;
  FrameReader::Error error = FrameReader::Error::none;
};

void drain(FrameReader& r, Outcome& out) {
  while (auto f = r.next()) {
    if (f->empty() || f->size() > kMaxFrameSize) std::abort();
    out.frames.push_back(std::move(*f));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t repeat = 1 + data[0] % 32;
  std::size_t ncuts = data[1] % 16;
  std::size_t pos = 2;
  std::vector<std::uint16_t> cuts;
  for (std::size_t i = 0; i < ncuts && pos + 2 <= size; ++i, pos += 2)
    cuts.push_back(std::uint16_t(data[pos] | data[pos + 1] << 8));
  if (pos >= size) return 0;
  std::span<const std::uint8_t> body(data + pos, size - pos);
  Bytes stream;
  stream.reserve(body.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) stream.insert(stream.end(), body.begin(), body.end());

  Outcome whole;
  FrameReader one;
  one.feed(stream);
  drain(one, whole);
  whole.error = one.error();

  Outcome pieces;
  FrameReader cut;
  std::span<const std::uint8_t> rest(stream);
  for (std::size_t i = 0; !rest.empty(); ++i) {
    std::uint16_t c = cuts.empty() ? 1 : cuts[i % cuts.size()];
    std::size_t n = std::min<std::size_t>(rest.size(), std::max(1, c & 0x7fff));
    cut.feed(rest.first(n));
    rest = rest.subspan(n);
    if (cuts.empty() || (c & 0x8000) != 0) drain(cut, pieces);
  }
  drain(cut, pieces);
  pieces.error = cut.error();

  // The same pieces fed as views, as the link feeds its read buffer: each
  // piece lives in a buffer of its own that is spoilt as soon as the reader
  // may no longer need it (once drained, or once the next piece is fed).
  Outcome views;
  FrameReader viewer;
  Bytes held, next;
  rest = std::span<const std::uint8_t>(stream);
  auto viewDrain = [&] {
    while (auto f = viewer.nextView()) {
      if (f->empty() || f->size() > kMaxFrameSize) std::abort();
      views.frames.emplace_back(f->begin(), f->end());
    }
  };
  for (std::size_t i = 0; !rest.empty(); ++i) {
    std::uint16_t c = cuts.empty() ? 1 : cuts[i % cuts.size()];
    std::size_t n = std::min<std::size_t>(rest.size(), std::max(1, c & 0x7fff));
    next.assign(rest.begin(), rest.begin() + std::ptrdiff_t(n));
    viewer.feedView(next);
    std::fill(held.begin(), held.end(), 0xa5);
    held.swap(next);
    rest = rest.subspan(n);
    if (cuts.empty() || (c & 0x8000) != 0) {
      viewDrain();
      std::fill(held.begin(), held.end(), 0xa5);
    }
  }
  viewDrain();
  views.error = viewer.error();

  if (pieces.error != whole.error || pieces.frames != whole.frames) std::abort();
  if (views.error != whole.error || views.frames != whole.frames) std::abort();
  return 0;
}
