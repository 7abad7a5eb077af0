// The Windows build's QUIC link against a real yggdrasil listening on quic://
// on the loopback, run by quic_wine_test.sh under Wine. The script starts the
// listener and names it in TORVANE_TEST_QUIC_PEER (with its key pinned) and
// TORVANE_TEST_QUIC_ADDRESS; once the link is up and a lookup has found the
// real node, the program prints "linked ADDRESS" and waits for a line on
// standard input while the script reads the real node's peer table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/netaddr.h"
#include "overlay/node/node.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;

bool waitFor(std::chrono::seconds limit, const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

TEST(QuicWine, LinkCarriesTheOverlayToTheRealListener) {
  const char* peer = std::getenv("TORVANE_TEST_QUIC_PEER");
  const char* address = std::getenv("TORVANE_TEST_QUIC_ADDRESS");
  if (!peer || !address) GTEST_SKIP() << "run by quic_wine_test.sh";
  auto target = IpAddr::parse(address);
  ASSERT_TRUE(target);
  auto made = makeNode({}, {peer});
  ASSERT_TRUE(made) << made.error().message();
  auto node = *made;
  auto error = [&] { return node->peers().at(0).lastError; };
  ASSERT_TRUE(waitFor(30s, [&] { return node->peers().at(0).up; })) << error();
  EXPECT_EQ(node->peers().at(0).remote.rfind("127.0.0.1:", 0), 0u);
  // A lookup and its answer cross the link both ways.
  std::optional<Key> key;
  ASSERT_TRUE(waitFor(30s, [&] {
    node->lookupAddress(target->bytes());
    key = node->keyForAddress(target->bytes());
    return key && node->pathTo(*key).has_value();
  })) << error();
  EXPECT_EQ(*key, node->peers().at(0).key);
  std::cout << "linked " << node->addressText() << std::endl;
  std::string line;
  std::getline(std::cin, line);
  EXPECT_TRUE(node->peers().at(0).up) << error();
  node->close();
}

}  // namespace
}  // namespace tv::overlay
