// Fuzzes the text configuration: set with arbitrary text, then get.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mem_net.h"
#include "wireguard/device.h"

using namespace tv::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::MemNetwork net;
  static auto device =
      Device::create(std::make_shared<testing::MemTun>(1420, false), std::make_shared<testing::MemBind>(net), Logger{});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)device->ipcSet(text);
  auto got = device->ipcGet();
  if (got) {
    // What get prints, set must take back (less the read-only counters).
    std::string again = "replace_peers=true\n";
    std::string_view rest = *got;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.rfind("last_handshake_time", 0) == 0 || line.rfind("tx_bytes", 0) == 0 || line.rfind("rx_bytes", 0) == 0)
        continue;
      again.append(line).append("\n");
    }
    if (!device->ipcSet(again)) __builtin_trap();
  }
  (void)device->ipcSet("replace_peers=true\nprivate_key=" + std::string(64, '0') + "\n");
  return 0;
}
