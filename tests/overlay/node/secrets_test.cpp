// The node's keys are wiped wherever they lived:
// - its identity keeps its seed in one place and wipes it: an identity made
//   from a seed, copied into a session manager (which derives its own
//   long-term key from it) and used to sign, then dropped, never frees a heap
//   block that still holds the seed or the derived key, and leaves neither on
//   the stack of the thread that did it;
// - the sessions' keys (the ephemeral private keys of handshakes and
//   sessions, and the keys shared with a peer) are in no freed block and no
//   stack frame once two managers have set up sessions, talked, rekeyed and
//   let them time out.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <deque>
#include <functional>
#include <set>

#include "base/random.h"
#include "base/text.h"
#include "overlay/node/identity.h"
#include "overlay/node/session.h"
#include "support/freed_secrets.h"
#include "support/manual_clock.h"

namespace tv::overlay {
namespace {

using tv::testing::FreedSecretWatch;
using tv::testing::rawText;

TEST(Secrets, NoFreedBlockOrStackFrameHoldsTheSeed) {
  const Bytes seed = mustRandomBytes(32);
  const BoxKey boxPriv = boxPrivateFromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  const std::vector<std::string> secrets{rawText(seed), hexEncode(seed), rawText(boxPriv)};
  auto use = [&] {
    auto id = Identity::fromSeed(seed);
    ASSERT_TRUE(id);
    Identity copy = *id;
    auto mgr = std::make_unique<SessionManager>(copy, SessionManager::Hooks{}, SessionManager::Limits{});
    const Bytes msg{1, 2, 3};
    EXPECT_TRUE(verifySignature(id->publicKey(), msg, copy.sign(msg)));
  };
  {
    FreedSecretWatch watch(secrets);
    use();
    auto left = watch.stop();
    EXPECT_TRUE(left.empty()) << left.size() << " forms of the node's key were freed unwiped";
  }
  if (!tv::testing::stackSearchSeesOurFrames()) return;
  auto left = tv::testing::secretsLeftOnStack(use, secrets);
  EXPECT_TRUE(left.empty()) << left.size() << " forms of the node's key were left on the stack";
}

// libsodium's random source, replaced while a test runs: an X25519 private
// key is 32 random bytes, so every one a session manager makes comes from a
// table the test made beforehand, in order, and the test knows them all.
// Each has bits set that X25519 clears in the working copy of the key that
// libsodium leaves in its own frame, so that copy never reads as the key
// (it is libsodium's to wipe, not ours).
class KeyTable {
 public:
  explicit KeyTable(std::size_t n) : keys_(n) {
    for (auto& k : keys_) {
      randombytes_buf(k.data(), k.size());
      k[0] |= 7;
    }
    current_ = this;
    next_ = 0;
    randombytes_set_implementation(&kImpl);
  }
  ~KeyTable() {
    randombytes_set_implementation(&randombytes_sysrandom_implementation);
    current_ = nullptr;
  }
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  const std::vector<BoxKey>& keys() const { return keys_; }
  // How many were handed out since the last rewind; the next run starts over.
  std::size_t used() const { return next_; }
  void rewind() { next_ = 0; }

 private:
  static const char* name() { return "key table"; }
  static std::uint32_t random() { return randombytes_sysrandom_implementation.random(); }
  static void buf(void* const out, const std::size_t n) {
    if (n == 32 && current_ && next_ < current_->keys_.size()) {
      std::memcpy(out, current_->keys_[next_++].data(), n);
      return;
    }
    if (n == 32 && current_) ++next_;  // counted, so the test sees the table was too short
    randombytes_sysrandom_implementation.buf(out, n);
  }
  static inline randombytes_implementation kImpl{&KeyTable::name, &KeyTable::random, nullptr,
                                                 nullptr,         &KeyTable::buf,    nullptr};
  static inline KeyTable* current_ = nullptr;
  static inline std::size_t next_ = 0;
  std::vector<BoxKey> keys_;
};

// Two session managers wired back to back, and a third node that never
// answers: a's messages to c wait for a session that never comes. Each step
// (a send, one message taken in, a tick, a manager's end) runs through `step`.
using Step = std::function<void(const std::function<void()>&)>;
void converse(const Identity& a, const Identity& b, const Identity& c, const Step& step) {
  auto clock = std::make_shared<tv::test::ManualClock>();
  std::deque<std::pair<int, Bytes>> wire;  // (receiving side, message)
  const Key keys[2] = {a.publicKey(), b.publicKey()};
  std::unique_ptr<SessionManager> m[2];
  for (int i : {0, 1}) {
    SessionManager::Hooks h;
    h.sendTraffic = [&wire, &keys, i](const Key& to, std::span<const std::uint8_t> msg) {
      if (to == keys[1 - i]) wire.emplace_back(1 - i, Bytes(msg.begin(), msg.end()));
    };
    h.deliver = [](const Key&, std::span<const std::uint8_t>) {};
    m[i] = std::make_unique<SessionManager>(i == 0 ? a : b, h, SessionManager::Limits{}, clock);
  }
  auto pump = [&] {
    while (!wire.empty()) {
      step([&] {
        auto [to, msg] = std::move(wire.front());
        wire.pop_front();
        m[to]->handleData(keys[1 - to], msg);
      });
    }
  };
  step([&] { m[0]->send(c.publicKey(), Bytes{7}); });
  // The handshake (in which both sides rekey once) and traffic both ways,
  // then the same every 40 s: the third round is over a minute after the
  // first rekey, so both sides rekey again.
  for (int round = 0; round < 3; ++round) {
    step([&] { m[0]->send(keys[1], Bytes{1, 2, 3}); });
    pump();
    step([&] { m[1]->send(keys[0], Bytes{4, 5, 6}); });
    pump();
    step([&] { m[0]->send(keys[1], Bytes{8, 9}); });
    pump();
    step([&] { m[0]->tick(); });
    clock->advance(std::chrono::seconds(40));
  }
  EXPECT_TRUE(m[0]->hasSession(keys[1]));
  EXPECT_TRUE(m[1]->hasSession(keys[0]));
  // a's idle session and the handshake left unanswered time out and go; a
  // new session is set up, and both managers end with theirs open.
  clock->advance(std::chrono::seconds(70));
  step([&] { m[0]->tick(); });
  EXPECT_EQ(m[0]->sessionCount(), 0u);
  EXPECT_EQ(m[0]->pendingFor(c.publicKey()), 0u);
  step([&] { m[0]->send(keys[1], Bytes{1}); });
  pump();
  EXPECT_TRUE(m[1]->hasSession(keys[0]));
  for (auto& x : m) step([&] { x.reset(); });
}

TEST(Secrets, NoFreedBlockOrStackFrameHoldsASessionKey) {
  Identity ids[3] = {*Identity::fromSeed(mustRandomBytes(32)), *Identity::fromSeed(mustRandomBytes(32)),
                     *Identity::fromSeed(mustRandomBytes(32))};
  KeyTable table(48);
  const Step direct = [](const std::function<void()>& fn) { fn(); };
  // A first run counts the keys made: the same run makes the same ones again.
  converse(ids[0], ids[1], ids[2], direct);
  const std::size_t used = table.used();
  ASSERT_LE(used, table.keys().size()) << "the test's key table is too short";
  ASSERT_GT(used, 10u);

  // Every private key made, and every key two of them (or one of them and a
  // node's long-term key, as in a handshake) can share.
  std::vector<BoxKey> pubs;
  for (auto& id : ids) pubs.push_back(*boxPublicFromKey(id.publicKey()));
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < used; ++i) {
    const BoxKey& priv = table.keys()[i];
    secrets.push_back(rawText(priv));
    for (const auto& other : pubs) {
      BoxKey k;
      ASSERT_EQ(crypto_box_beforenm(k.data(), other.data(), priv.data()), 0);
      secrets.push_back(rawText(k));
    }
    BoxKey pub;
    crypto_scalarmult_base(pub.data(), priv.data());
    pubs.push_back(pub);
  }

  table.rewind();
  {
    FreedSecretWatch watch(secrets);
    converse(ids[0], ids[1], ids[2], direct);
    auto left = watch.stop();
    EXPECT_TRUE(left.empty()) << left.size() << " session keys were freed unwiped";
  }
  EXPECT_EQ(table.used(), used);
  // Each step on a fresh stack of its own, searched when it is done: what a
  // step's frames leave is not overwritten by the next one's.
  if (!tv::testing::stackSearchSeesOurFrames()) return;
  table.rewind();
  std::set<std::string> left;
  converse(ids[0], ids[1], ids[2], [&](const std::function<void()>& fn) {
    for (auto& s : tv::testing::secretsLeftOnStack(fn, secrets)) left.insert(s);
  });
  EXPECT_TRUE(left.empty()) << left.size() << " session keys were left on the stack";
  EXPECT_EQ(table.used(), used);
}

}  // namespace
}  // namespace tv::overlay
