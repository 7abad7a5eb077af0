// The packet-device adaptor over a scripted packet stream.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "rawtun/device.h"

namespace tv::rawtun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads hand out queued packets (or a queued error); writes are recorded and
// may fail or come up short at a chosen call.
class ScriptedStream : public PacketStream {
 public:
  std::deque<Result<Bytes>> reads;
  std::vector<Bytes> written;
  int failWriteAt = -1;   // this write call fails
  int shortWriteAt = -1;  // this write call takes one byte less
  std::atomic<int> closes{0};
  bool closeFails = false;

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto r = std::move(reads.front());
    reads.pop_front();
    if (!r) return r.error();
    std::copy(r->begin(), r->end(), buf.begin());
    return r->size();
  }
  Result<std::size_t> write(std::span<const std::uint8_t> p) override {
    int call = calls_++;
    if (call == failWriteAt) return Error("adapter gone");
    written.emplace_back(p.begin(), p.end());
    return call == shortWriteAt ? p.size() - 1 : p.size();
  }
  Status close() override {
    closes++;
    if (closeFails) return Error("close failed");
    return {};
  }

 private:
  int calls_ = 0;
};

TEST(Adaptor, UpEventIsWaitingFromTheStartAndNothingElseComes) {
  auto s = std::make_shared<ScriptedStream>();
  auto d = Device::create(s, 1280);
  EXPECT_EQ(d->events().receive(), wireguard::DeviceEvent::up);
  EXPECT_EQ(d->batchSize(), 1u);
  ASSERT_TRUE(d->mtu());
  EXPECT_EQ(*d->mtu(), 1280);
  ASSERT_TRUE(d->close());
  EXPECT_EQ(d->events().receive(), std::nullopt);  // closed, nothing more
}

TEST(Adaptor, ReadPlacesThePacketAtTheOffset) {
  auto s = std::make_shared<ScriptedStream>();
  Bytes pkt(60);
  for (std::size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<std::uint8_t>(i + 1);
  s->reads.push_back(pkt);
  auto d = Device::create(s, 1420);

  Bytes buf(200, 0xEE);
  std::span<std::uint8_t> bufs[1] = {buf};
  std::size_t sizes[1] = {0};
  auto n = d->read(bufs, sizes, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(sizes[0], 60u);
  EXPECT_EQ(Bytes(buf.begin() + 16, buf.begin() + 76), pkt);
  EXPECT_EQ(buf[15], 0xEE);  // the header room is left alone
}

TEST(Adaptor, ReadErrorPassesThroughUnchanged) {
  auto s = std::make_shared<ScriptedStream>();
  s->reads.push_back(Error("adapter closed"));
  auto d = Device::create(s, 1420);
  Bytes buf(100);
  std::span<std::uint8_t> bufs[1] = {buf};
  std::size_t sizes[1] = {7};
  auto n = d->read(bufs, sizes, 16);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "adapter closed");
  EXPECT_EQ(sizes[0], 7u);
}

struct WriteCase {
  const char* name;
  int failAt, shortAt;
  std::size_t count;     // buffers written before the stop
  std::size_t attempts;  // packets the stream saw
  const char* error;     // nullptr: success
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class AdaptorWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(AdaptorWrite, StopsAtTheFirstFailingBuffer) {
  const auto& c = GetParam();
  auto s = std::make_shared<ScriptedStream>();
  s->failWriteAt = c.failAt;
  s->shortWriteAt = c.shortAt;
  auto d = Device::create(s, 1420);
  Bytes a(40, 1), b(50, 2), e(60, 3);
  std::span<const std::uint8_t> bufs[3] = {a, b, e};

  auto w = d->writePackets(bufs, 16);
  EXPECT_EQ(w.count, c.count);
  ASSERT_EQ(s->written.size(), c.attempts);
  for (std::size_t i = 0; i < s->written.size(); ++i)
    EXPECT_EQ(s->written[i], Bytes(bufs[i].begin() + 16, bufs[i].end())) << i;
  if (c.error) {
    ASSERT_FALSE(w.status);
    EXPECT_EQ(w.status.error().message(), c.error);
  } else {
    EXPECT_TRUE(w.status);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptorWrite,
                         ::testing::Values(WriteCase{"all", -1, -1, 3, 3, nullptr},
                                           WriteCase{"secondFails", 1, -1, 1, 1, "adapter gone"},
                                           WriteCase{"secondShort", -1, 1, 1, 2, "short write"},
                                           WriteCase{"firstFails", 0, -1, 0, 0, "adapter gone"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Adaptor, DeviceWriteReportsCountOrError) {
  auto s = std::make_shared<ScriptedStream>();
  auto d = Device::create(s, 1420);
  Bytes a(20, 1), b(30, 2);
  std::span<const std::uint8_t> bufs[2] = {a, b};
  auto ok = d->write(bufs, 4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2u);
  s->shortWriteAt = 2;
  auto bad = d->write(bufs, 4);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kShortWrite));
}

// A stream that moves several packets a call: the adaptor hands whole
// batches to it, offset and all, and reports its batch size.
class BatchStream : public ScriptedStream {
 public:
  std::vector<std::size_t> readBatches;  // buffers offered per readPackets
  std::vector<std::size_t> writeBatches;
  std::size_t batchSize() const override { return 8; }
  Result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                  std::size_t offset) override {
    readBatches.push_back(buffers.size());
    for (std::size_t i = 0; i < 3; ++i) {
      buffers[i][offset] = static_cast<std::uint8_t>(0x40 + i);
      sizes[i] = 1;
    }
    return std::size_t{3};
  }
  Result<std::size_t> writePackets(std::span<const std::span<const std::uint8_t>> buffers,
                                   std::size_t offset) override {
    writeBatches.push_back(buffers.size());
    for (auto b : buffers) written.emplace_back(b.begin() + static_cast<long>(offset), b.end());
    if (failBatch) return Error("adapter gone");
    return buffers.size();
  }
  bool failBatch = false;
};

TEST(Adaptor, BatchStreamGetsWholeBatches) {
  auto s = std::make_shared<BatchStream>();
  auto d = Device::create(s, 1280);
  EXPECT_EQ(d->batchSize(), 8u);
  std::vector<Bytes> storage(8, Bytes(20));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(8);
  auto n = d->read(bufs, sizes, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(s->readBatches, std::vector<std::size_t>{8});
  EXPECT_EQ(storage[2][16], 0x42);
  EXPECT_EQ(sizes[2], 1u);

  Bytes a(18, 1), b(19, 2);
  std::vector<std::span<const std::uint8_t>> out{a, b};
  auto w = d->write(out, 16);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 2u);
  EXPECT_EQ(s->writeBatches, std::vector<std::size_t>{2});
  EXPECT_EQ(s->written, (std::vector<Bytes>{Bytes(2, 1), Bytes(3, 2)}));
  s->failBatch = true;
  auto failed = d->writePackets(out, 16);
  EXPECT_EQ(failed.count, 0u);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "adapter gone");
}

TEST(Adaptor, CloseOnceEvenWhenTheFirstFailed) {
  auto s = std::make_shared<ScriptedStream>();
  s->closeFails = true;
  auto d = Device::create(s, 1420);
  auto first = d->close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "close failed");
  EXPECT_TRUE(d->close());
  EXPECT_EQ(s->closes.load(), 1);
}

TEST(Adaptor, ConcurrentClosesCloseTheStreamOnce) {
  auto s = std::make_shared<ScriptedStream>();
  auto d = Device::create(s, 1420);
  (void)d->events().receive();
  std::thread waiter([&] { EXPECT_EQ(d->events().receive(), std::nullopt); });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { (void)d->close(); });
  for (auto& t : ts) t.join();
  waiter.join();
  EXPECT_EQ(s->closes.load(), 1);
}

}  // namespace
}  // namespace tv::rawtun
