#include "overlay/node_stack.h"

namespace tv::overlay {

Result<std::shared_ptr<NodeStack>> NodeStack::create(std::span<const std::uint8_t> seed,
                                                     const std::vector<std::string>& peers) {
  auto node = makeNode(seed, peers);
  if (!node) return node.error();
  return onNode(std::move(*node));
}

Result<std::shared_ptr<NodeStack>> NodeStack::onNode(std::shared_ptr<Node> node) {
  auto stack = Stack::create(packetStream(node), node->address());
  // A failed stack has already closed the stream, and so stopped the node.
  if (!stack) return stack.error();
  // Datagrams for our sockets go from the node's loop straight to them.
  node->setTaker((*stack)->datagramTaker(), (*stack)->datagramFlush());
  return std::shared_ptr<NodeStack>(new NodeStack(std::move(node), std::move(*stack)));
}

NodeStack::~NodeStack() { close(); }

Result<std::unique_ptr<PacketConn>> NodeStack::listenUdp(std::uint16_t port) { return stack_->listenUdp(port); }

Result<std::unique_ptr<StreamConn>> NodeStack::dial(const Context& ctx, std::string_view network,
                                                    std::string_view address) {
  return stack_->dial(ctx, network, address);
}

std::string NodeStack::diagnostics() const {
  auto d = node_->drops();
  return stack_->diagnostics() + "\noverlay drops: outbox=" + std::to_string(d.outbox) +
         " congested=" + std::to_string(d.congested) + " inbox=" + std::to_string(d.inbox);
}

std::string NodeStack::address() const { return node_->addressText(); }

void NodeStack::close() { stack_->close(); }

}  // namespace tv::overlay
