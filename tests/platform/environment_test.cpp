/*
 * Checks on POSIX that ProgramData is read at each call and falls back to /var/lib when it is
 * empty or unset. It also checks that ComputerName falls back to the host name when COMPUTERNAME
 * is unset.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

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
}

TEST(EnvironmentTest, ComputerNameFallsBackToHostName) {
  ::setenv("COMPUTERNAME", "DESK-7", 1);
  EXPECT_EQ(ComputerName(), "DESK-7");
  ::unsetenv("COMPUTERNAME");
  char host[HOST_NAME_MAX + 1] = {};
  // Passing sizeof host - 1 keeps the final zero byte in place if the name is cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ComputerName(), host);
}

}  // namespace
}  // namespace velmor::platform
