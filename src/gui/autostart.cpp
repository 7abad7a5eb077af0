#include "gui/autostart.h"

#include <vector>

#include "gui/messages.h"

namespace tv::gui::autostart {

std::string taskName(std::string_view user) {
  std::string name(kTaskNamePrefix);
  for (char c : user) name += std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos ? c : '_';
  return name;
}

LogonTask logonTask(std::string_view user, std::string_view program) {
  LogonTask t;
  t.folder = std::string(kFolder);
  t.name = taskName(user);
  t.description = std::string(kTaskDescription) + std::string(user);
  t.user = std::string(user);
  t.program = std::string(program);
  t.arguments = std::string(kStartArgument);
  auto slash = t.program.find_last_of("\\/");
  t.workingDirectory = slash == std::string::npos ? std::string() : t.program.substr(0, slash);
  return t;
}

Status apply(TaskScheduler& scheduler, bool on, std::string_view user, std::string_view program) {
  if (on) return scheduler.save(logonTask(user, program));
  return scheduler.remove(kFolder, taskName(user));
}

Status switchStartAtLogin(TaskScheduler& scheduler, bool on, std::string_view user, std::string_view program,
                          const std::function<Status(bool)>& saveSetting) {
  if (auto st = apply(scheduler, on, user, program); !st) return st;
  Status saved = saveSetting(on);
  if (!saved) (void)apply(scheduler, !on, user, program);
  return saved;
}

StartMode startMode(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == kRemoveArgument) return StartMode::removeAutostart;
    if (a == kStartArgument) return StartMode::autostart;
  }
  return StartMode::normal;
}

}  // namespace tv::gui::autostart
