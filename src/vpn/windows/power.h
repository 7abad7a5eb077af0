// The power broadcasts (sleep and resume) on Windows, through a hidden
// top-level window on a thread of its own.
#pragma once

#include <memory>

#include "base/result.h"
#include "vpn/windows/system_api.h"

namespace tv::vpn::win {

// WM_POWERBROADCAST goes to top-level windows only: a message-only window
// (parent HWND_MESSAGE) never sees it. The window is never shown and has no
// taskbar button. Fails with the system's code when it cannot be made (no
// desktop to make it on).
Result<std::unique_ptr<PowerWindow>> openPowerWindow(PowerHandler onPower);

// The class name of that window, for finding it.
inline constexpr const wchar_t* kPowerWindowClass = L"Torvane.PowerWatch";

}  // namespace tv::vpn::win
