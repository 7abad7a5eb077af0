// The desktop program's window-thread state and the operations of its three
// windows. Everything here runs on the window thread; background tasks reach
// it only through win::post.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "gui/install.h"
#include "gui/logbook.h"
#include "profile/profile.h"
#include "store/store.h"
#include "vpn/run.h"

namespace tv::gui {

// Runs one whole connection (the connection run on this system's platform).
using RunConnection =
    std::function<Status(const Context& ctx, const std::string& seed, const vpn::Report& report, profile::Profile p)>;

// What this build connects with (the connection run on this system's
// platform in the program).
RunConnection makeRunConnection();

// The inner disc of the power button while not connected.
inline constexpr COLORREF kInnerDiscColour = 0x3F3A10;

// Controls and commands.
inline constexpr int kProfileListId = 100;
inline constexpr int kAllowLanId = 101;
inline constexpr int kCmdToggle = 901, kCmdAdd = 902, kCmdLog = 903, kCmdEscape = 904;
inline constexpr int kLinkFieldId = 201;
inline constexpr int kLogBoxId = 301;

inline constexpr const wchar_t* kMainClass = L"Torvane.Main";
inline constexpr const wchar_t* kAddClass = L"Torvane.Add";
inline constexpr const wchar_t* kLogClass = L"Torvane.Log";

struct App {
  store::Store store;
  bool active = false;
  bool connected = false;
  // The main window was closed while a connection run or a server
  // installation was going on: it goes when that has ended.
  bool closeRequested = false;
  bool installing = false;
  std::string status;
  std::string diagnostics;
  std::optional<Canceller> cancelRun;
  // Set by the run's own thread once the run has returned (its teardown
  // done), before its end step is posted.
  struct RunEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<RunEnd> runEnd;
  RunConnection runConnection;
  HWND profileList = nullptr;
  HWND allowLanSwitch = nullptr;
  // Add window (its handle is win::shared().addWindow).
  HWND linkField = nullptr;
  bool formMode = false;
  std::map<std::string, HWND> formFields;
  std::unique_ptr<InstallService> installer;
  // Ends the context of the installation under way (closing the window).
  std::optional<Canceller> cancelInstall;
  // Log window.
  LogBook log;
  HWND logWindow = nullptr;
  HWND logBox = nullptr;
};
App& app();

// Main window.
LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
void toggle();
void fillProfiles();
// Applies one change to the saved store as it is now (store::update: under
// the folder's lock, so the command line's changes made meanwhile are kept),
// takes the result as the program's copy and refills the list. A change names
// profiles by id. Shows a failure itself (the change's own refusal as it is,
// anything else as a failed save) and answers false; the copy stays as it was.
bool updateStore(const store::Change& change);
void removeProfile();
void refreshFonts();
void layoutMain();
void repaintMain();

// The main window's "allow LAN" switch (allow_lan.cpp).
void createAllowLan();
void layoutAllowLan();
void drawAllowLan(const DRAWITEMSTRUCT& item);
void toggleAllowLan();

// Add window.
LRESULT CALLBACK addProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
void showAdd();
void serverForm();
void addProfile(const profile::Profile& p);
// A link made for the user (a share link, an invitation): into `field`, onto
// the clipboard, `notice` in a box owned by `owner`, then the link as a QR
// code with the notice (the export window).
void offerLink(HWND owner, HWND field, const std::string& link, const std::string& notice);
void installServer();

// Log.
LRESULT CALLBACK logProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
void record(const std::string& text);
void updateLog();
void showLog();

}  // namespace tv::gui
