// Start at login through a recording stand-in of the Task Scheduler: the
// logon task's definition as data, turning it on and off, and keeping the
// task and the saved setting in agreement when one of them fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/autostart.h"

namespace tv::gui::autostart {
namespace {

struct Recorder final : TaskScheduler {
  std::vector<std::string> calls;
  std::vector<LogonTask> saved;
  bool failSave = false, failRemove = false;

  Status save(const LogonTask& t) override {
    calls.push_back("save " + t.folder + "\\" + t.name);
    if (failSave) return Error("доступ запрещён");
    saved.push_back(t);
    return {};
  }
  Status remove(std::string_view folder, std::string_view name) override {
    calls.push_back("remove " + std::string(folder) + "\\" + std::string(name));
    if (failRemove) return Error("доступ запрещён");
    return {};
  }
  Status removeFolder(std::string_view folder) override {
    calls.push_back("remove folder " + std::string(folder));
    return {};
  }
};

constexpr const char* kUser = "DESKTOP-7\\Иван";
constexpr const char* kProgram = "C:\\Program Files\\Torvane\\Torvane.exe";

TEST(Autostart, TheLogonTaskAsData) {
  Recorder r;
  ASSERT_TRUE(apply(r, true, kUser, kProgram));
  ASSERT_EQ(r.saved.size(), 1u);
  LogonTask want;
  want.folder = "\\Torvane";
  want.name = "Запуск при входе DESKTOP-7_Иван";
  want.description = "Запускает Torvane в области уведомлений при входе пользователя DESKTOP-7\\Иван";
  want.user = "DESKTOP-7\\Иван";  // the logon trigger's user and the principal
  want.program = kProgram;
  want.arguments = "--autostart";
  want.workingDirectory = "C:\\Program Files\\Torvane";
  want.highestRunLevel = true;
  want.interactiveToken = true;
  want.disallowStartOnBatteries = false;  // the Task Scheduler's default is true
  want.stopIfGoingOnBatteries = false;    // likewise
  want.executionTimeLimit = "PT0S";       // default PT72H
  want.priority = 4;                      // default 7, below normal
  want.instances = Instances::ignoreNew;
  EXPECT_EQ(r.saved[0], want);

  // Off removes exactly that task.
  ASSERT_TRUE(apply(r, false, kUser, kProgram));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"save \\Torvane\\Запуск при входе DESKTOP-7_Иван",
                                               "remove \\Torvane\\Запуск при входе DESKTOP-7_Иван"}));
}

TEST(Autostart, TaskNamesHoldNoCharacterTaskNamesRefuse) {
  struct Case {
    const char* user;
    const char* name;
  } cases[] = {
      {"PC\\user", "Запуск при входе PC_user"},
      {"a/b:c*d?e\"f<g>h|i", "Запуск при входе a_b_c_d_e_f_g_h_i"},
      {"ДОМЕН\\Мария Петровна", "Запуск при входе ДОМЕН_Мария Петровна"},
  };
  for (const auto& c : cases) EXPECT_EQ(taskName(c.user), c.name) << c.user;
  EXPECT_NE(taskName("PC\\anna"), taskName("PC\\boris")) << "one task per account";
}

TEST(Autostart, TaskAndSettingStayInAgreement) {
  struct Case {
    const char* what;
    bool on, failScheduler, failSave;
    std::vector<std::string> calls;
    std::vector<bool> savedSettings;
    bool ok;
  } cases[] = {
      {"on", true, false, false, {"save \\Torvane\\Запуск при входе PC_user"}, {true}, true},
      {"off", false, false, false, {"remove \\Torvane\\Запуск при входе PC_user"}, {false}, true},
      {"on, the task refused: the setting stays",
       true,
       true,
       false,
       {"save \\Torvane\\Запуск при входе PC_user"},
       {},
       false},
      {"off, the task not removed: the setting stays",
       false,
       true,
       false,
       {"remove \\Torvane\\Запуск при входе PC_user"},
       {},
       false},
      {"on, the setting not saved: the task goes again",
       true,
       false,
       true,
       {"save \\Torvane\\Запуск при входе PC_user", "remove \\Torvane\\Запуск при входе PC_user"},
       {true},
       false},
      {"off, the setting not saved: the task comes back",
       false,
       false,
       true,
       {"remove \\Torvane\\Запуск при входе PC_user", "save \\Torvane\\Запуск при входе PC_user"},
       {false},
       false},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.failSave = r.failRemove = c.failScheduler;
    std::vector<bool> saved;
    Status st = switchStartAtLogin(r, c.on, "PC\\user", kProgram, [&](bool on) -> Status {
      saved.push_back(on);
      if (c.failSave) return Error("не удалось сохранить");
      return {};
    });
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.what;
    EXPECT_EQ(r.calls, c.calls) << c.what;
    EXPECT_EQ(saved, c.savedSettings) << c.what;
  }
}

TEST(Autostart, StartModeFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    StartMode mode;
  } cases[] = {
      {{}, StartMode::normal},
      {{"--autostart"}, StartMode::autostart},
      {{"--remove-autostart"}, StartMode::removeAutostart},
      {{"--other", "--autostart"}, StartMode::autostart},
      {{"autostart"}, StartMode::normal},
      {{"--AUTOSTART"}, StartMode::normal},
  };
  for (const auto& c : cases) EXPECT_EQ(startMode(c.args), c.mode) << c.args.size();
}

}  // namespace
}  // namespace tv::gui::autostart
