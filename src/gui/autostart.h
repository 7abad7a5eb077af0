// Start at login. Windows blocks an elevated program started from a Run key
// at logon, so the program starts through one scheduled task per user: in
// the task folder \Torvane, triggered by that user's logon, run with the
// highest privileges on the user's own interactive token, so an
// administrator gets no elevation prompt. The Task Scheduler's defaults for
// a new task are wrong for a VPN and are changed (each from Microsoft's
// Task Scheduler schema reference, read December 2026):
//  - DisallowStartIfOnBatteries, default true: a laptop on battery would not
//    start it at all; StopIfGoingOnBatteries, default true: unplugging it
//    would end it;
//  - ExecutionTimeLimit, default PT72H: the program would be ended three
//    days after the logon; PT0S is no limit;
//  - Priority, default 7 (below normal): 4 is the normal class;
//  - MultipleInstances IgnoreNew, so a second logon trigger starts nothing.
// The program starts with --autostart (to the tray, no window). The
// uninstaller runs it with --remove-autostart, which removes every task in
// the folder and the folder. The setting itself is the store's startAtLogin;
// the task follows it.
//
// Portable: the task is data here; the Windows build writes it through the
// Task Scheduler's COM interface (autostart_windows.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tv::gui::autostart {

inline constexpr std::string_view kFolder = "\\Torvane";
inline constexpr std::string_view kStartArgument = "--autostart";
inline constexpr std::string_view kRemoveArgument = "--remove-autostart";

enum class Instances { parallel, queue, ignoreNew, stopExisting };

struct LogonTask {
  std::string folder;
  std::string name;
  std::string description;
  // The account, "DOMAIN\user": whose logon starts it and whose token runs it.
  std::string user;
  std::string program;
  std::string arguments;
  std::string workingDirectory;
  bool highestRunLevel = true;
  bool interactiveToken = true;
  bool disallowStartOnBatteries = false;
  bool stopIfGoingOnBatteries = false;
  std::string executionTimeLimit = "PT0S";
  int priority = 4;
  Instances instances = Instances::ignoreNew;

  friend bool operator==(const LogonTask&, const LogonTask&) = default;
};

// The task's name for an account: task names cannot hold \ / : * ? " < > |,
// which become '_'.
std::string taskName(std::string_view user);
// The task that starts program (the full path of Torvane.exe) at user's logon.
LogonTask logonTask(std::string_view user, std::string_view program);

// What the program needs of the Task Scheduler.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // Creates the task (and its folder), or replaces one of the same name.
  virtual Status save(const LogonTask& task) = 0;
  // Removes the task; one that does not exist is no error.
  virtual Status remove(std::string_view folder, std::string_view name) = 0;
  // Removes every task in the folder and then the folder; a folder that does
  // not exist is no error.
  virtual Status removeFolder(std::string_view folder) = 0;
};

// Start at login turned on (the task saved) or off (the task removed) for
// this account and program.
Status apply(TaskScheduler& scheduler, bool on, std::string_view user, std::string_view program);

// Turns start at login on or off: the task first, then the setting saved
// (saveSetting); when saving fails the task is put back as it was. The
// error of the step that failed; the task and the setting agree afterwards.
Status switchStartAtLogin(TaskScheduler& scheduler, bool on, std::string_view user, std::string_view program,
                          const std::function<Status(bool)>& saveSetting);

// How the program was started, from its arguments (the program's name not
// among them).
enum class StartMode { normal, autostart, removeAutostart };
StartMode startMode(const std::vector<std::string>& args);

// ---- Windows only -------------------------------------------------------------

// This machine's Task Scheduler, through COM on the calling thread.
Result<std::unique_ptr<TaskScheduler>> systemTaskScheduler();
// "DOMAIN\user" of this process's token.
Result<std::string> currentAccount();
// The full path of this program.
Result<std::string> programPath();
// This program's arguments (its own name not among them).
std::vector<std::string> programArguments();
// --remove-autostart: every task in the folder removed, and the folder; the
// process's exit code (0 done, 1 failed). Shows nothing: the uninstaller
// runs it, silently too.
int removeLogonTasks();

}  // namespace tv::gui::autostart
