#include "support/packet_pipe.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "base/error.h"

namespace tv::test {

namespace {

// One direction of the pipe.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> packets;
  bool readerClosed = false;
  bool writerClosed = false;
};

class PipeEnd final : public PacketStream {
 public:
  PipeEnd(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out, std::size_t capacity)
      : in_(std::move(in)), out_(std::move(out)), capacity_(capacity) {}
  ~PipeEnd() override { (void)close(); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(in_->mu);
    in_->cv.wait(lock, [&] { return in_->readerClosed || !in_->packets.empty(); });
    if (in_->readerClosed) return Error("use of closed network connection", kClosed);
    Bytes p = std::move(in_->packets.front());
    in_->packets.pop_front();
    lock.unlock();
    in_->cv.notify_all();
    std::size_t n = std::min(buf.size(), p.size());
    if (n > 0) std::memcpy(buf.data(), p.data(), n);
    return n;
  }

  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    std::unique_lock lock(out_->mu);
    out_->cv.wait(lock, [&] { return out_->writerClosed || out_->readerClosed || out_->packets.size() < capacity_; });
    if (out_->writerClosed) return Error("use of closed network connection", kClosed);
    if (!out_->readerClosed) out_->packets.emplace_back(packet.begin(), packet.end());
    lock.unlock();
    out_->cv.notify_all();
    return packet.size();
  }

  Status close() override {
    for (auto& [q, reader] : {std::pair{in_.get(), true}, std::pair{out_.get(), false}}) {
      {
        std::lock_guard lock(q->mu);
        if (reader) {
          q->readerClosed = true;
          q->packets.clear();
        } else {
          q->writerClosed = true;
        }
      }
      q->cv.notify_all();
    }
    return {};
  }

 private:
  std::shared_ptr<Queue> in_;
  std::shared_ptr<Queue> out_;
  std::size_t capacity_;
};

}  // namespace

std::pair<std::shared_ptr<PacketStream>, std::shared_ptr<PacketStream>> makePacketPipe(std::size_t capacity) {
  auto ab = std::make_shared<Queue>();
  auto ba = std::make_shared<Queue>();
  return {std::make_shared<PipeEnd>(ba, ab, capacity), std::make_shared<PipeEnd>(ab, ba, capacity)};
}

}  // namespace tv::test
