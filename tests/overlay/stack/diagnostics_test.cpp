// The copy loops and their counters, seen through Diagnostics, with a
// scripted packet stream in place of the overlay.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "helpers.h"
#include "overlay/stack/net.h"
#include "overlay/stack/stack.h"

namespace tv::overlay {
namespace {

using testing::addr16;
using testing::eventually;

constexpr const char* kOwn = "205:1::1";
constexpr const char* kPeer = "206:2::2";

// Reads come from a queue the test fills (an error entry fails the read);
// writes are recorded, or fail the way the test asks.
class ScriptedStream : public PacketStream {
 public:
  enum class WriteMode { ok, fail, shortWrite };

  void push(Bytes packet) {
    std::lock_guard lock(mu_);
    reads_.push_back(std::move(packet));
    cv_.notify_all();
  }
  void failNextRead() {
    std::lock_guard lock(mu_);
    readFails_ = true;
    cv_.notify_all();
  }
  void setWriteMode(WriteMode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  std::vector<Bytes> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  int writeCalls() {
    std::lock_guard lock(mu_);
    return writeCalls_;
  }
  int closeCalls() {
    std::lock_guard lock(mu_);
    return closeCalls_;
  }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || readFails_ || !reads_.empty(); });
    if (closed_) return Error("packet interface closed");
    if (readFails_) return Error("link went away");
    Bytes p = std::move(reads_.front());
    reads_.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    writeCalls_++;
    switch (mode_) {
      case WriteMode::fail:
        return Error("overlay unreachable");
      case WriteMode::shortWrite:
        return packet.size() - 1;
      case WriteMode::ok:
        break;
    }
    written_.emplace_back(packet.begin(), packet.end());
    return packet.size();
  }
  Status close() override {
    std::lock_guard lock(mu_);
    closeCalls_++;
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> reads_;
  std::vector<Bytes> written_;
  bool readFails_ = false;
  bool closed_ = false;
  WriteMode mode_ = WriteMode::ok;
  int writeCalls_ = 0;
  int closeCalls_ = 0;
};

// The ICMPv6 checksum sum over the pseudo header and the message (0xFFFF
// for a message whose checksum field is right).
std::uint16_t icmp6Sum(const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                       const Bytes& icmp) {
  std::uint32_t sum = 0;
  auto add16 = [&](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 2) sum += (p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
  };
  add16(src.data(), 16);
  add16(dst.data(), 16);
  sum += static_cast<std::uint32_t>(icmp.size());
  sum += 58;
  add16(icmp.data(), icmp.size());
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// An ICMPv6 echo request from kPeer to kOwn, checksum included.
Bytes echoRequest(std::uint16_t seq) {
  const std::uint8_t payload[] = {'p', 'i', 'n', 'g', '!'};  // odd length on purpose
  Bytes icmp = {128, 0, 0, 0, 0x12, 0x34, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
  icmp.insert(icmp.end(), std::begin(payload), std::end(payload));
  auto src = addr16(kPeer), dst = addr16(kOwn);
  std::uint16_t ck = static_cast<std::uint16_t>(~icmp6Sum(src, dst, icmp));
  icmp[2] = static_cast<std::uint8_t>(ck >> 8);
  icmp[3] = static_cast<std::uint8_t>(ck);

  Bytes p = {0x60, 0, 0, 0, 0, static_cast<std::uint8_t>(icmp.size()), 58, 64};
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    rw = std::make_shared<ScriptedStream>();
    auto s = Stack::create(rw, addr16(kOwn));
    ASSERT_TRUE(s) << s.error().message();
    stack = std::move(*s);
  }
  bool shows(const std::string& line) {
    return eventually([&] { return stack->diagnostics() == line; });
  }

  std::shared_ptr<ScriptedStream> rw;
  std::unique_ptr<Stack> stack;
};

TEST_F(Diagnostics, EmptyBeforeTrafficThenCountsBothWays) {
  EXPECT_EQ(stack->diagnostics(), "packets in=0 out=0; error=");
  rw->push(echoRequest(1));
  ASSERT_TRUE(shows("packets in=1 out=1; error=")) << stack->diagnostics();
  auto out = rw->written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0] >> 4, 6);
  EXPECT_EQ(out[0][40], 129);  // echo reply
  // Back to the sender, with a checksum that verifies.
  Bytes reply(out[0].begin() + 40, out[0].end());
  EXPECT_EQ(icmp6Sum(addr16(kOwn), addr16(kPeer), reply), 0xFFFF);
  EXPECT_TRUE(std::equal(out[0].begin() + 24, out[0].begin() + 40, addr16(kPeer).begin()));
}

TEST_F(Diagnostics, ZeroLengthReadsAreNeitherCountedNorInjected) {
  rw->push({});
  rw->push({});
  rw->push(echoRequest(1));
  ASSERT_TRUE(shows("packets in=1 out=1; error=")) << stack->diagnostics();
}

TEST_F(Diagnostics, OtherIpVersionsAreCountedButDropped) {
  Bytes v5 = echoRequest(1);
  v5[0] = 0x50;
  Bytes v4 = echoRequest(2);
  v4[0] = 0x45;
  rw->push(v5);
  rw->push(v4);
  // A valid request afterwards proves the two were read (and answered none).
  rw->push(echoRequest(3));
  ASSERT_TRUE(shows("packets in=3 out=1; error=")) << stack->diagnostics();
  auto out = rw->written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][47], 3);  // the reply carries the third request's sequence
}

TEST_F(Diagnostics, WriteErrorIsKeptAndStopsOutboundTraffic) {
  struct Case {
    ScriptedStream::WriteMode mode;
    const char* line;
  } cases[] = {
      {ScriptedStream::WriteMode::fail, "packets in=3 out=0; error=write: overlay unreachable"},
      {ScriptedStream::WriteMode::shortWrite, "packets in=3 out=0; error=write: short write"},
  };
  for (const auto& c : cases) {
    stack.reset();  // the address is free again only once the old stack is gone
    SetUp();
    rw->setWriteMode(c.mode);
    rw->push(echoRequest(1));
    ASSERT_TRUE(eventually([&] { return rw->writeCalls() == 1; }));
    // The stack keeps answering, but nothing more is written.
    rw->push(echoRequest(2));
    rw->push(echoRequest(3));
    ASSERT_TRUE(shows(c.line)) << stack->diagnostics();
    rw->setWriteMode(ScriptedStream::WriteMode::ok);
    rw->push(echoRequest(4));
    ASSERT_TRUE(eventually([&] { return stack->diagnostics().starts_with("packets in=4 out=0;"); }));
    EXPECT_EQ(rw->writeCalls(), 1);
    stack->close();
  }
}

TEST_F(Diagnostics, ReadErrorIsRecorded) {
  rw->failNextRead();
  ASSERT_TRUE(shows("packets in=0 out=0; error=read: link went away")) << stack->diagnostics();
}

TEST_F(Diagnostics, CloseTwiceIsHarmlessAndRecordsNoError) {
  rw->push(echoRequest(1));
  ASSERT_TRUE(shows("packets in=1 out=1; error="));
  stack->close();
  stack->close();
  // The read that failed because of the close is not an error worth showing.
  EXPECT_EQ(stack->diagnostics(), "packets in=1 out=1; error=");
  EXPECT_EQ(rw->closeCalls(), 1);
}

TEST(StackNew, BadAddressClosesThePacketStream) {
  for (const char* bad : {"::", "ff02::1"}) {
    auto rw = std::make_shared<ScriptedStream>();
    auto s = Stack::create(rw, addr16(bad));
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().message().starts_with("AddProtocolAddress: ")) << s.error().message();
    EXPECT_EQ(rw->closeCalls(), 1);
  }
}

}  // namespace
}  // namespace tv::overlay
