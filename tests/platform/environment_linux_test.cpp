/*
 * Checks on Linux that the environment functions read their variables afresh at each call.
 * ProgramData paths fall back to /var/lib when the variable is empty or unset, and SetProgramData
 * writes the variable back. ComputerName falls back to the host name, and LocalAppData falls back
 * to XDG_STATE_HOME and then HOME/.local/state. Each test unsets what it set.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace velmor::platform {
namespace {

TEST(EnvironmentTest, PathsFollowProgramDataAtEachCall) {
  ::setenv("ProgramData", "/srv/a", 1);
  EXPECT_EQ(DataDirectory(), "/srv/a/Orvantis/device");
  ::setenv("ProgramData", "/srv/b", 1);
  EXPECT_EQ(OrvantisDirectory(), "/srv/b/Orvantis");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(ProgramData(), "/var/lib");
  ::unsetenv("ProgramData");
  EXPECT_EQ(DataDirectory(), "/var/lib/Orvantis/device");
  // SetProgramData must change the process environment itself, which the getenv check below
  // confirms.
  SetProgramData("/srv/c");
  EXPECT_EQ(DataDirectory(), "/srv/c/Orvantis/device");
  EXPECT_STREQ(std::getenv("ProgramData"), "/srv/c");
  ::unsetenv("ProgramData");
}

TEST(EnvironmentTest, ComputerNameFallsBackToHostName) {
  ::setenv("COMPUTERNAME", "DESK-7", 1);
  EXPECT_EQ(ComputerName(), "DESK-7");
  ::unsetenv("COMPUTERNAME");
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the name stays zero-terminated even if gethostname truncates it.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ComputerName(), host);
}

TEST(EnvironmentTest, LocalAppDataFallsBackToTheStateDirectory) {
  const char* home = std::getenv("HOME");
  // HOME is saved here and restored at the end, because this test overwrites it for the whole
  // process.
  const std::string savedHome = home ? home : "";
  ::setenv("LOCALAPPDATA", "/home/u/AppData/Local", 1);
  ::setenv("XDG_STATE_HOME", "/home/u/state", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(LocalAppData(), "/home/u/AppData/Local");
  ::setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(LocalAppData(), "/home/u/state");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(LocalAppData(), "/home/u/.local/state");
  ::unsetenv("LOCALAPPDATA");
  if (home)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace velmor::platform
