// One whole connection: from the request to connect until everything it
// put in place is undone again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "profile/profile.h"
#include "vpn/messages.h"
#include "vpn/platform.h"
#include "vpn/session.h"

namespace tv::vpn {

// What the run reports to the interface.
struct RunState {
  std::string text;
  bool connected = false;
  std::string diagnostics;  // only in the connected phase
};

using Report = std::function<void(const RunState&)>;

inline constexpr std::chrono::milliseconds kStatusPeriod{2000};
inline constexpr std::chrono::milliseconds kRefreshPeriod{10000};

// Builds the connection step by step, reports progress on the calling
// thread, stays connected until ctx is cancelled, the adapter fails or the
// bypass refresh fails, and returns only after releasing everything in
// reverse order. No error when ctx was cancelled while connected.
Status run(const Context& ctx, const std::string& seed, const Report& report, profile::Profile profile,
           Platform& platform, const SessionFactory& newSession, std::shared_ptr<Clock> clock = systemClock());

}  // namespace tv::vpn
