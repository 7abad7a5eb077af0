// The routing layer: the spanning tree (signed parent relations), Bloom
// filters of reachable keys exchanged with on-tree peers, path lookups and
// notifications, greedy forwarding on tree coordinates, and broken-path reports.
//
// One class in parts: links, frame dispatch and the maintenance round in
// router.cpp, the tree in router_tree.cpp, the filters in router_bloom.cpp,
// path finding and traffic in router_paths.cpp.
//
// Not thread-safe: the node drives it from its event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "overlay/node/bloom.h"
#include "overlay/node/identity.h"
#include "overlay/node/wire.h"

namespace tv::overlay {

// One established peer link as the router sees it.
class RouterLink {
 public:
  virtual ~RouterLink() = default;
  virtual const Key& remoteKey() const = 0;
  virtual std::uint8_t priority() const = 0;
  // Establishment order: lower is older.
  virtual std::uint64_t order() const = 0;
  // Queues a whole frame. Traffic frames may be dropped under pressure.
  virtual void sendFrame(Bytes frame, bool droppable) = 0;
  // Whether a traffic frame sent now would be dropped for the queue.
  virtual bool congested() const { return false; }
};

class RouterUpper {
 public:
  virtual ~RouterUpper() = default;
  // A Traffic payload addressed to us (valid during the call only).
  virtual void onTraffic(const Key& source, std::span<const std::uint8_t> payload) = 0;
  // A path to this key is now known (a valid notify arrived).
  virtual void onPathFound(const Key& key) = 0;
};

struct RouterOptions {
  // Timers, and the Unix seconds that number our signed path infos.
  std::shared_ptr<tv::Clock> clock = systemClock();
  // Nonces of tree signature requests; random bytes when empty.
  std::function<std::uint64_t()> random64;
  // Tree infos kept at most (our own included): at the bound, a new key is
  // taken only when it is lower than the highest one held, which it then
  // replaces, so every node still learns the root.
  std::size_t maxInfos = 65535;
  // Parent chains are followed this many hops at most; a longer one counts
  // as broken, like a loop. Real trees are a few dozen hops deep; the bound
  // keeps a peer announcing a long made-up chain from costing us time on
  // every announcement and tick.
  std::size_t maxDepth = 1024;
};

class Router {
 public:
  Router(Identity id, RouterUpper* upper, RouterOptions opts = {});

  void addLink(RouterLink* link);
  void removeLink(RouterLink* link);
  // A frame (type byte first) from a link. An error means: close the link.
  Status handleFrame(RouterLink* link, std::span<const std::uint8_t> frame);
  // Maintenance, once a second.
  void tick();

  // Sends a Traffic payload to a full key: along the known path, or after a
  // lookup (the payload is copied: the caller keeps its buffer).
  void sendTraffic(const Key& dest, std::span<const std::uint8_t> payload);
  // The frame buffers our traffic is built in; links give theirs back.
  const std::shared_ptr<FramePool>& framePool() const { return framePool_; }
  // Whether traffic for dest would be dropped now by the link it would leave
  // on (asked before a packet is sealed for it).
  bool congested(const Key& dest);
  // Starts a (throttled) lookup for a full or partial key.
  void sendLookup(const Key& dest);

  // Observation.
  const Key& selfKey() const { return id_.publicKey(); }
  Key root() const;
  Key parent() const;
  std::uint64_t selfSeq() const;
  Path coords() const;
  std::vector<Key> peerKeys() const;
  std::vector<Key> treeKeys() const;
  bool hasPath(const Key& k) const;
  std::optional<Path> pathTo(const Key& k) const;
  bool pathBroken(const Key& k) const;
  std::size_t routingEntries() const { return infos_.size(); }
  bool onTree(const Key& peer) const;
  bool peerBloomHas(const Key& peer, const Key& k) const;

 private:
  struct Info {
    Key parent{};
    SigRes res;
    Signature sig{};
    tv::Clock::TimePoint deadline;
    Announce announce(const Key& key) const { return Announce{key, parent, res, sig}; }
  };
  struct LinkData {
    tv::Clock::Duration lag{};
    tv::Clock::TimePoint reqSent{};
    bool responded = false;
  };
  struct BloomState {
    Bloom send, recv;
    std::uint32_t seq = 0;
    bool onTree = false;
    bool zDirty = false;
  };
  struct Peer {
    std::uint64_t port = 0;
    std::vector<RouterLink*> links;
    std::set<Key> sent;
    std::optional<SigReq> request;
    std::optional<SigRes> response;
    BloomState bloom;
  };
  struct PathEntry {
    Path coords;
    std::uint64_t seq = 0;
    tv::Clock::TimePoint reqTime;
    tv::Clock::TimePoint expires;
    bool broken = false;
    // The last payload we sent along this path, sent again when newer coords
    // arrive: it most likely went to the old ones and was lost with them.
    Bytes last;
    bool haveLast = false;
  };
  struct Rumor {
    Key dest{};  // the (full or partial) key last looked up
    tv::Clock::TimePoint sendTime;
    tv::Clock::TimePoint expires;
    std::optional<Traffic> traffic;
  };

  // A link's lag until its first signature response arrives.
  static constexpr tv::Clock::Duration kUnknownLag{0xFFFFFFFFLL};

  // Links, dispatch and the maintenance round (router.cpp).
  tv::Clock::TimePoint now() const { return clock_->now(); }
  std::uint64_t wallSeconds() const;
  void send(RouterLink* l, MsgType t, const Bytes& body, bool droppable = false);
  RouterLink* bestLink(const Key& peer) const;
  void settle();
  void afterTreeSteps(const Path& before);

  // Tree (router_tree.cpp).
  Status onSigReq(RouterLink* link, Peer& peer, std::span<const std::uint8_t> body);
  Status onSigRes(RouterLink* link, Peer& peer, std::span<const std::uint8_t> body);
  Status onAnnounce(RouterLink* link, Peer& peer, std::span<const std::uint8_t> body);
  void expireInfos(tv::Clock::TimePoint t);
  void forgetInfo(const Key& k);
  SigReq newReq();
  bool update(const Announce& a);
  void fix();
  void sendAnnounces();
  void sendReqs();
  bool becomeRoot();
  bool useResponse(const Key& peer, const SigRes& res);
  std::vector<Key> ancestry(const Key& k) const;
  std::pair<Key, std::map<Key, std::uint64_t>> rootAndDists(const Key& k) const;
  std::pair<Key, Path> rootAndPath(const Key& k) const;
  const Path& cachedPath(const Key& k);
  std::uint64_t dist(const Path& dest, const Key& k);
  std::uint64_t cost(RouterLink* l) const;
  RouterLink* nextHop(const Path& dest, std::uint64_t& watermark);
  // Sends a routed message (notify, broken) one hop on along its path; false
  // when it has arrived here.
  template <class Msg>
  bool forward(Msg& m, MsgType type) {
    RouterLink* l = nextHop(m.path, m.watermark);
    if (!l) return false;
    Bytes body;
    m.encode(body);
    send(l, type, body);
    return true;
  }

  // Bloom filters (router_bloom.cpp).
  Status onBloom(Peer& peer, std::span<const std::uint8_t> body);
  void fixOnTree();
  void sendAllBlooms(bool counted = true);
  void sendBloom(RouterLink* l, const Bloom& b);
  void multicast(const PathLookup& lookup, const Key& fromKey);

  // Paths (router_paths.cpp).
  Status onLookup(const Key& fromKey, Peer& peer, std::span<const std::uint8_t> body);
  Status onNotify(std::span<const std::uint8_t> body);
  Status onBroken(std::span<const std::uint8_t> body);
  Status onTraffic(std::span<const std::uint8_t> body);
  void expirePaths(tv::Clock::TimePoint t);
  void retryLookups();
  void handleLookup(const Key& fromKey, const PathLookup& l);
  void handleNotify(const PathNotify& n);
  PathNotify selfNotify(const Path& to, const Key& dest);
  void notifyPaths();
  void handleTraffic(Traffic tr);
  void handleBroken(const PathBroken& b);
  void originateLookup(const Key& dest, bool throttled = true);
  void routeOwnTraffic(Traffic tr);
  void routeOwn(const Key& dest, std::span<const std::uint8_t> payload);

  Identity id_;
  RouterUpper* upper_;
  std::shared_ptr<tv::Clock> clock_;
  std::function<std::uint64_t()> random64_;
  std::size_t maxInfos_, maxDepth_;
  std::map<Key, Info> infos_;
  std::map<Key, Peer> peers_;
  Bytes trafficBody_;  // handleTraffic's encoding buffer
  Traffic received_;   // the traffic being read (its paths keep their capacity)
  std::shared_ptr<FramePool> framePool_ = std::make_shared<FramePool>();
  std::map<RouterLink*, LinkData> links_;
  std::map<Key, Path> cache_;
  std::map<Key, PathEntry> paths_;
  std::map<Key, Rumor> rumors_;
  bool refresh_ = false, doRoot1_ = false, doRoot2_ = true;
  // Set when where lookups can go may have changed: our coords, the set of
  // on-tree peers, or a filter received from one of them.
  bool reachChanged_ = false;
  // Our last signed path info (reused while seq and coords are unchanged).
  std::uint64_t infoSeq_ = 0;
  Path infoPath_;
  Signature infoSig_{};
  bool haveInfo_ = false;
};

inline constexpr auto kRouterRefresh = std::chrono::minutes(4);
inline constexpr auto kRouterTimeout = std::chrono::minutes(5);
inline constexpr auto kPathTimeout = std::chrono::minutes(1);
inline constexpr auto kPathThrottle = std::chrono::seconds(1);
// An unchanged filter is sent again after this many maintenance rounds.
inline constexpr std::uint32_t kBloomResendTicks = 3600;

}  // namespace tv::overlay
