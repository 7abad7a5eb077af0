// The node with the stack on its address, as the client starts it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/netaddr.h"
#include "overlay/node_stack.h"
#include "overlay/stack/core.h"

namespace tv::overlay {
namespace {

TEST(NodeStack, UdpSocketsOnTheNodesAddressReportTheChosenPort) {
  // The peer is a closed loopback port: the node runs, nothing is reached.
  auto n = NodeStack::create(Bytes(32, 5), {"tcp://127.0.0.1:9"});
  ASSERT_TRUE(n) << n.error().message();
  auto addr = IpAddr::parse((*n)->address());
  ASSERT_TRUE(addr);
  EXPECT_TRUE(addr->isOverlay());

  auto sock = (*n)->listenUdp(0);
  ASSERT_TRUE(sock) << sock.error().message();
  EXPECT_EQ((*sock)->localAddr().ip, *addr);
  EXPECT_NE((*sock)->localAddr().port, 0);
  auto fixed = (*n)->listenUdp(51840);
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->localAddr().port, 51840);
  EXPECT_TRUE((*n)->diagnostics().starts_with("packets in=0 "));
  EXPECT_TRUE((*n)->diagnostics().ends_with("\noverlay drops: outbox=0 congested=0 inbox=0")) << (*n)->diagnostics();
  (*n)->close();
  (*n)->close();
  EXPECT_TRUE((*n)->node().closed());
}

// Closing a socket finishes on the stack's thread before it returns, so that
// thread holds nothing of it afterwards: with the sockets and the node stack
// dropped, the node is gone. Work merely handed to that thread would keep the
// node (socket, stack, packet stream, node) until the thread got to it, which
// for a program that ends right then is after main has returned, racing the
// static destructors. The thread is kept busy for a moment below so that such
// queued work would still be waiting when the node is looked at.
TEST(NodeStack, ClosedSocketsLeaveNothingOnTheStacksThread) {
  auto node = makeNode(Bytes(32, 6), {"tcp://127.0.0.1:9"});
  ASSERT_TRUE(node) << node.error().message();
  std::weak_ptr<Node> weak = *node;
  auto n = NodeStack::onNode(std::move(*node));
  ASSERT_TRUE(n) << n.error().message();
  auto udp = (*n)->listenUdp(0);
  ASSERT_TRUE(udp);
  auto tcp = (*n)->stack().listenTcp(0);
  ASSERT_TRUE(tcp);
  // Closed first, as the client's teardown does: the sockets then end on a
  // closed stack.
  (*n)->close();

  std::atomic<bool> release{false};
  detail::Core::get().post([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.store(true);
  });
  udp->reset();
  tcp->reset();
  n->reset();
  EXPECT_TRUE(weak.expired()) << "the stack's thread still holds the node after its sockets were closed";
  releaser.join();
  // Whatever was queued has run once the thread answers again.
  detail::Core::get().call([] {});
  EXPECT_TRUE(weak.expired());
}

TEST(NodeStack, NodeErrorsPassThrough) {
  auto badSeed = NodeStack::create(Bytes(16, 1), {"tcp://127.0.0.1:9"});
  ASSERT_FALSE(badSeed);
  EXPECT_TRUE(badSeed.error().is(kBadNodeSeed)) << badSeed.error().message();
  auto noPeers = NodeStack::create(Bytes(32, 1), {});
  ASSERT_FALSE(noPeers);
}

}  // namespace
}  // namespace tv::overlay
