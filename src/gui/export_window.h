// The export window: the link just exported, as a QR code (export_window.cpp).
#pragma once

#include <windows.h>

#include <string>

namespace tv::gui {

inline constexpr const wchar_t* kExportClass = L"Torvane.Export";
inline constexpr int kExportTextId = 401, kExportHintId = 402;

// Opens the window for this link (replacing one already open), beside the
// add window, with the notice that came with it above the code.
void showExport(const std::string& link, const std::string& notice);
LRESULT CALLBACK exportProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace tv::gui
