// A network namespace of the test's own, entered by the calling thread (and
// so by every thread it starts) for the lifetime of the fixture.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vpn/linux/process.h"

namespace tv::vpn::test {

// Runs a system tool and returns its exit status (output discarded unless asked for).
inline int tool(const std::vector<std::string>& argv, std::string* output = nullptr) {
  auto path = sys::findProgram(argv[0]);
  if (!path) return 127;
  auto child = sys::Child::start(*path, {argv.begin() + 1, argv.end()});
  if (!child) return 127;
  child->closeInput();
  std::string out = child->readAll();
  if (output) *output = out;
  return child->wait();
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    static int serial = 0;
    name_ = "tvvpn-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    ASSERT_EQ(tool({"ip", "netns", "add", name_}), 0);
    created_ = true;
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    entered_ = true;
    ASSERT_EQ(tool({"ip", "link", "set", "lo", "up"}), 0);
  }

  void TearDown() override {
    if (entered_) {
      ::setns(original_, CLONE_NEWNET);
      entered_ = false;
    }
    if (original_ >= 0) ::close(original_);
    if (created_) tool({"ip", "netns", "del", name_});
  }

  // A stand-in for the physical interface: one end of a veth pair with IPv4
  // and IPv6 addresses and default routes through gateways on it.
  void addUplink() {
    ASSERT_EQ(tool({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0peer"}), 0);
    ASSERT_EQ(tool({"ip", "link", "set", "up0peer", "up"}), 0);
    ASSERT_EQ(tool({"ip", "addr", "add", "10.77.0.2/24", "dev", "up0"}), 0);
    ASSERT_EQ(tool({"ip", "addr", "add", "fd77::2/64", "dev", "up0", "nodad"}), 0);
    ASSERT_EQ(tool({"ip", "link", "set", "up0", "up"}), 0);
    ASSERT_EQ(tool({"ip", "route", "add", "default", "via", "10.77.0.1", "dev", "up0"}), 0);
    ASSERT_EQ(tool({"ip", "-6", "route", "add", "default", "via", "fd77::1", "dev", "up0"}), 0);
  }

  // `ip` output inside the namespace.
  std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    tool(argv, &out);
    return out;
  }

  const std::string& nsName() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  int original_ = -1;
};

}  // namespace tv::vpn::test
