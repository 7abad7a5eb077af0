// Real yggdrasil 0.5.12 nodes in network namespaces made (and removed) by the
// test itself, and a guard that moves the calling thread into a namespace so
// that nodes created under it open their sockets there.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"

namespace tv::overlay::testing {

// Skips unless running as root with yggdrasil installed; "" when fine.
std::string interopSkipReason();

class Netns {
 public:
  Netns();  // a fresh namespace with lo up
  ~Netns();
  Netns(const Netns&) = delete;
  const std::string& name() const { return name_; }
  // Runs a command inside; returns its exit status and fills out with stdout.
  int run(const std::string& cmd, std::string* out = nullptr) const;

 private:
  std::string name_;
};

// Connects two namespaces with a veth pair: a gets 10.77.0.1/24, b 10.77.0.2/24.
void linkNamespaces(const Netns& a, const Netns& b);

// Moves the calling thread into a namespace until destroyed.
class EnterNetns {
 public:
  explicit EnterNetns(const Netns& ns);
  ~EnterNetns();

 private:
  int orig_ = -1;
};

struct RealNodeConfig {
  Bytes seed;                       // 32 bytes; empty: random
  std::vector<std::string> listen;  // e.g. tcp://127.0.0.1:12345
  std::vector<std::string> peers;
  std::string tun;  // interface name, empty: none
};

class RealNode {
 public:
  RealNode(const Netns& ns, std::string dir, RealNodeConfig cfg);
  ~RealNode();
  RealNode(const RealNode&) = delete;

  void start();
  void stop();
  const std::string& keyHex() const { return keyHex_; }
  const std::string& address() const { return address_; }
  // yggdrasilctl -json <args>; null on failure.
  nlohmann::json ctl(const std::string& args) const;
  std::string log() const;

 private:
  const Netns& ns_;
  std::string dir_, conf_, sock_, logPath_;
  std::string keyHex_, address_;
  std::size_t listenCount_ = 0;
  int pid_ = -1;
};

// Polls cond every 100 ms until it holds or the time runs out.
bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& cond);

// A fresh directory under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tv::overlay::testing
