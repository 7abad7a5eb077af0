// Fuzzes the peer-link input: the handshake header, the frame splitter, every
// message decoder (decode → encode → decode must agree) and the router fed
// with whatever frames come out.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "overlay/node/bloom.h"
#include "overlay/node/handshake.h"
#include "overlay/node/router.h"
#include "overlay/node/wire.h"

using namespace tv;
using namespace tv::overlay;

namespace {

struct NullLink : RouterLink {
  Key k{};
  const Key& remoteKey() const override { return k; }
  std::uint8_t priority() const override { return 0; }
  std::uint64_t order() const override { return 1; }
  void sendFrame(Bytes, bool) override {}
};

template <class M>
void roundTrip(std::span<const std::uint8_t> body) {
  auto m = M::decode(body);
  if (!m) return;
  Bytes again;
  m->encode(again);
  auto m2 = M::decode(again);
  if (!m2 || !(*m2 == *m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Identity id = *Identity::fromSeed(Bytes(32, 1));
  std::span<const std::uint8_t> in(data, size);

  if (size >= kMetaPrefixSize) {
    if (auto n = metaRemaining(in.first(kMetaPrefixSize)); n && *n <= size - kMetaPrefixSize)
      (void)decodeMeta(in.subspan(kMetaPrefixSize, *n), "");
  }

  Router router(id, nullptr);
  NullLink link;
  link.k.fill(0x42);
  router.addLink(&link);
  FrameReader reader;
  // Feed in two pieces to exercise reassembly.
  reader.feed(in.first(size / 2));
  reader.feed(in.subspan(size / 2));
  while (auto f = reader.next()) {
    auto body = std::span<const std::uint8_t>(*f).subspan(1);
    switch (static_cast<MsgType>((*f)[0])) {
      case MsgType::sigReq:
        roundTrip<SigReq>(body);
        break;
      case MsgType::sigRes:
        roundTrip<SigRes>(body);
        break;
      case MsgType::announce:
        roundTrip<Announce>(body);
        break;
      case MsgType::lookup:
        roundTrip<PathLookup>(body);
        break;
      case MsgType::notify:
        roundTrip<PathNotify>(body);
        break;
      case MsgType::broken:
        roundTrip<PathBroken>(body);
        break;
      case MsgType::traffic:
        roundTrip<Traffic>(body);
        break;
      case MsgType::bloom:
        roundTrip<Bloom>(body);
        break;
      default:
        break;
    }
    if (!router.handleFrame(&link, *f)) break;
  }
  router.tick();
  return 0;
}
