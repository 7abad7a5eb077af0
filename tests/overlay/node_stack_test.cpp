// The node with the stack on its address, as the client starts it.
#include <gtest/gtest.h>

#include "base/netaddr.h"
#include "overlay/node_stack.h"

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
  (*n)->close();
  (*n)->close();
  EXPECT_TRUE((*n)->node().closed());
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
