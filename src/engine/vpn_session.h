// The tunnel session as the connection run drives it.
#pragma once

#include <memory>

#include "engine/session.h"
#include "vpn/session.h"

namespace tv::engine {

class VpnSession final : public vpn::Session {
 public:
  explicit VpnSession(std::unique_ptr<engine::Session> s) : s_(std::move(s)) {}
  Status start(std::shared_ptr<PacketStream> adapter) override { return s_->start(std::move(adapter)); }
  Status probe(const Context& ctx) override { return s_->probe(ctx); }
  std::string diagnostics() override { return s_->diagnostics(); }
  void close() override { s_->close(); }

  engine::Session& session() { return *s_; }

 private:
  std::unique_ptr<engine::Session> s_;
};

// Sessions made with engine::Session::New and these options.
vpn::SessionFactory vpnSessionFactory(Options options = {});

}  // namespace tv::engine
