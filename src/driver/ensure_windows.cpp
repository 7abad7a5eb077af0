// The product's entry point: build settings, WinHTTP and the real files.
#include "driver/driver.h"

namespace tv::driver {

Result<std::string> ensure(const Context& ctx, const std::string& dataDir, const Progress& progress) {
  auto fs = systemFileSystem();
  return ensureWith(ctx, dataDir, progress, buildSettings(), *fs, [] {
    return makeHttpClient(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit));
  });
}

}  // namespace tv::driver
