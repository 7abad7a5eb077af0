// The remote command run through a real shell: the installer text reaches
// the interpreter unchanged after both quotings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "provision/protocol.h"

namespace tv::provision {
namespace {

TEST(RemoteCommand, InstallerSurvivesBothQuotingsThroughSh) {
  auto dir = std::filesystem::temp_directory_path() / ("tv-quote-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A python3 that records its -c argument instead of running it.
  auto fake = dir / "python3";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\n[ \"$1\" = -I ] && [ \"$2\" = -c ] || exit 3\nprintf %s \"$3\" > \"" << (dir / "got").string()
      << "\"\n";
  }
  ::chmod(fake.c_str(), 0755);
  const std::string installer = "#!/usr/bin/python3\nprint('it''s')  # \"double\" $HOME `id` \\n '\"'\"'\n\ttab\n'";
  const std::string command = remoteCommand("root", "", installer);
  auto script = dir / "cmd";
  std::ofstream(script) << command;
  std::string run = "PATH=" + dir.string() + ":/usr/bin:/bin /bin/sh " + script.string();
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::ifstream got(dir / "got");
  std::stringstream ss;
  ss << got.rdbuf();
  EXPECT_EQ(ss.str(), installer);
  std::filesystem::remove_all(dir);
}

TEST(RemoteCommand, ModulesInTheLoginsWorkingDirectoryAreNotImported) {
  // The real python3, started by the remote command from a folder where
  // someone planted json.py: the installer's `import json` gets the
  // standard library's.
  auto dir = std::filesystem::temp_directory_path() / ("tv-isolated-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "planted-ran";
  std::ofstream(dir / "json.py") << "open(" << std::quoted(marker.string()) << ", 'w').close()\n";
  std::ofstream(dir / "cmd") << remoteCommand("root", "", "import json\nprint(json.dumps({'ok': 1}))\n");
  std::string run = "cd " + dir.string() + " && PYTHONPATH=" + dir.string() + " PATH=/usr/bin:/bin /bin/sh cmd > out";
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::ifstream out(dir / "out");
  std::stringstream ss;
  ss << out.rdbuf();
  EXPECT_EQ(ss.str(), "{\"ok\": 1}\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tv::provision
