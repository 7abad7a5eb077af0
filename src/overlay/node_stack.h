// The overlay node together with the userspace IP stack on its address: what
// the rest of the client uses to reach the overlay (UDP sockets for WireGuard,
// TCP connections, diagnostics).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "overlay/network.h"
#include "overlay/node/node.h"
#include "overlay/stack/net.h"
#include "overlay/stack/stack.h"

namespace tv::overlay {

class NodeStack final : public Network {
 public:
  // A node from the seed (empty: random identity) and peer URIs, with a stack
  // on its address. The node's and the stack's errors are passed on unchanged;
  // when the stack cannot be built the node is stopped.
  static Result<std::shared_ptr<NodeStack>> create(std::span<const std::uint8_t> seed,
                                                   const std::vector<std::string>& peers);
  // The same on an already created node (which the stack then owns).
  static Result<std::shared_ptr<NodeStack>> onNode(std::shared_ptr<Node> node);

  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  ~NodeStack() override;

  // An unconnected UDP socket on the node's address; port 0 picks a free one.
  Result<std::unique_ptr<PacketConn>> listenUdp(std::uint16_t port) override;
  Result<std::unique_ptr<StreamConn>> dial(const Context& ctx, std::string_view network, std::string_view address);
  std::string diagnostics() const override;
  // The node's address, RFC 5952 text.
  std::string address() const override;
  // Closes the stack, and with it the node. Once; later calls do nothing.
  void close() override;

  Node& node() { return *node_; }
  Stack& stack() { return *stack_; }

 private:
  NodeStack(std::shared_ptr<Node> node, std::unique_ptr<Stack> stack)
      : node_(std::move(node)), stack_(std::move(stack)) {}
  std::shared_ptr<Node> node_;
  std::unique_ptr<Stack> stack_;
};

}  // namespace tv::overlay
