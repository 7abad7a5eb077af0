// The remote command run through a real shell: the installer text reaches
// the interpreter unchanged after both quotings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    f << "#!/bin/sh\n[ \"$1\" = -c ] || exit 3\nprintf %s \"$2\" > \"" << (dir / "got").string() << "\"\n";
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

}  // namespace
}  // namespace tv::provision
