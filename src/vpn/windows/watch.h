// The network watch on Windows: IP Helper's change notifications of routes,
// IP interfaces and unicast addresses, and the power broadcasts, turned into
// the platform's NetworkEvent hints.
//
// What counts: a route row of prefix length 0 (a default route; host and
// split routes, ours among them, are ignored) and any interface or address
// row, except rows of the tunnel adapter itself. Bursts are reported once:
// 200 ms after the last event, or 2 s after the first while they keep coming.
// A burst with a resume in it is reported as kResumed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "vpn/platform.h"
#include "vpn/windows/system_api.h"

namespace tv::vpn::win {

inline constexpr std::chrono::milliseconds kWatchQuiet{200};
inline constexpr std::chrono::milliseconds kWatchLongest{2000};

// One burst of events and when it is due.
class Burst {
 public:
  void add(Clock::TimePoint at, bool resume);
  // When the burst is to be reported; nothing while there is none.
  std::optional<Clock::TimePoint> due() const;
  // The event, when the burst is due at `now`; the next burst starts empty.
  std::optional<NetworkEvent> take(Clock::TimePoint now);

 private:
  std::optional<Clock::TimePoint> first_;
  Clock::TimePoint last_{};
  bool resumed_ = false;
};

// The three IP Helper registrations (both families, no initial
// notification). `onChange` runs on the system's notification threads for
// each row that counts; `adapterLuid` names the tunnel adapter (0 while there
// is none) and is asked at each event. Destroying it cancels the three; a
// callback under way is waited for, so onChange is not called after that.
class ChangeNotifications {
 public:
  static Result<std::unique_ptr<ChangeNotifications>> open(std::shared_ptr<SystemApi> api,
                                                           std::function<std::uint64_t()> adapterLuid,
                                                           std::function<void()> onChange);
  ~ChangeNotifications();
  ChangeNotifications(const ChangeNotifications&) = delete;
  ChangeNotifications& operator=(const ChangeNotifications&) = delete;

 private:
  ChangeNotifications(std::shared_ptr<SystemApi> api, std::function<std::uint64_t()> adapterLuid,
                      std::function<void()> onChange);
  void cancelAll();
  static VOID WINAPI onRoute(PVOID self, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type);
  static VOID WINAPI onInterface(PVOID self, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type);
  static VOID WINAPI onAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type);
  bool ours(std::uint64_t luid) const;

  std::shared_ptr<SystemApi> api_;
  std::function<std::uint64_t()> adapterLuid_;
  std::function<void()> onChange_;
  HANDLE handles_[3] = {};
};

struct WatchOptions {
  std::shared_ptr<SystemApi> api;
  std::shared_ptr<Clock> clock = systemClock();
  // The tunnel adapter's NET_LUID, 0 while there is none.
  std::function<std::uint64_t()> adapterLuid;
};

// The notifications, the power window and a thread that reports the bursts
// to onEvent. Fails when a notification cannot be registered. A power window
// that cannot be made (no desktop) leaves resume to be noticed otherwise
// (the run's clock sees the gap).
Result<std::unique_ptr<NetworkWatch>> watchNetwork(WatchOptions options, NetworkEventHandler onEvent);

}  // namespace tv::vpn::win
