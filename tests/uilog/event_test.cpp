/*
 * Tests formatLine and appendEvent. Each line holds the local time to the second with its UTC
 * offset, the process id and the text. appendEvent creates missing directories and appends one
 * line per call. It moves ui.log to ui.log.old only when the file is larger than kLogLimitBytes. A
 * directory that cannot be made is silently skipped. Event writes under LogDirectory(), which
 * follows LOCALAPPDATA.
 */
#include "uilog/event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/process_id.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zone_scope.h"

namespace velmor::uilog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Binary mode keeps the bytes exact, so the line endings are compared as written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LineCase {
  const char* zone;  // POSIX form: the offset is west of Greenwich
  std::string line;
};

TEST(UiLogLine, LocalTimeToTheSecondWithItsOffset) {
  // 2024-03-05 07:08:09.750 UTC
  const auto at = system_clock::time_point(std::chrono::milliseconds(1709622489750));
  // "NST3:30" lies 3h30 west, so 07:08:09 less 3:30 prints as 03:38:09-03:30. "UTC0" prints Z, not
  // +00:00. The .750 is dropped, not rounded up to :10.
  const LineCase cases[] = {
      {"UTC0", "2024-03-05T07:08:09Z pid=42 interface started\n"},
      {"AMT-4", "2024-03-05T11:08:09+04:00 pid=42 interface started\n"},
      {"NST3:30", "2024-03-05T03:38:09-03:30 pid=42 interface started\n"},
      {"IST-5:30", "2024-03-05T12:38:09+05:30 pid=42 interface started\n"},
  };
  for (const auto& c : cases) {
    // ZoneScope sets TZ for this iteration only and restores the previous zone when the iteration
    // ends.
    ZoneScope zone(c.zone);
    EXPECT_EQ(formatLine(at, 42, "interface started"), c.line) << c.zone;
  }
}

TEST(UiLogEvent, CreatesTheDirectoryAndAppendsOneLinePerEvent) {
  testing::TempDir tmp;
  // Three missing levels, all of which appendEvent must create.
  const std::string dir = tmp / "a/b/Velmor";
  appendEvent(dir, "interface supervisor started", system_clock::now());
  appendEvent(dir, "interface ended pid=7 code=0x00000001 expected=false update=false",
              system_clock::now());
  const std::string text = readFile(dir + "/ui.log");
  // The stamped pid is the calling process's id, while pid=7 in the second event is only part of
  // its text.
  const std::string pid = " pid=" + std::to_string(platform::CurrentProcessId()) + " ";
  std::istringstream lines(text);
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  // Exactly two lines: no header and no blank line.
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_NE(first.find(pid + "interface supervisor started"), std::string::npos) << first;
  EXPECT_NE(second.find(pid + "interface ended pid=7 code=0x00000001"), std::string::npos);
}

TEST(UiLogEvent, EventFollowsLocalAppData) {
  testing::TempDir tmp;
  {
    testing::ScopedEnv localAppData("LOCALAPPDATA", tmp.path());
    EXPECT_EQ(LogDirectory(), tmp.path() + "/Velmor");
    // Event picks its directory from LOCALAPPDATA at call time, so it must run inside this scope.
    Event("taskbar recreated");
  }
  EXPECT_NE(readFile(tmp / "Velmor/ui.log").find("taskbar recreated"), std::string::npos);
}

struct RotationCase {
  std::uintmax_t size;
  bool rotated;
};

TEST(UiLogEvent, RotatesOnlyAFileLargerThanTheLimit) {
  // Exactly kLogLimitBytes stays in place, one byte more rotates, and an empty file also stays.
  for (const RotationCase c : {RotationCase{kLogLimitBytes, false},
                               RotationCase{kLogLimitBytes + 1, true}, RotationCase{0, false}}) {
    testing::TempDir tmp;
    const std::string log = tmp / "ui.log";
    std::ofstream(log, std::ios::binary) << std::string(c.size, 'x');
    std::ofstream(log + ".old") << "previous generation";
    appendEvent(tmp.path(), "interface stopped", system_clock::now());
    const std::string now = readFile(log);
    const std::string old = readFile(log + ".old");
    if (c.rotated) {
      // Rotation replaces the previous ui.log.old with the oversized file.
      EXPECT_EQ(old, std::string(c.size, 'x'));
      // After rotation ui.log starts fresh and holds only the new line.
      EXPECT_EQ(now.find('x'), std::string::npos);
    } else {
      EXPECT_EQ(old, "previous generation");
      // Without rotation the earlier bytes stay first and the line follows them.
      EXPECT_EQ(now.substr(0, c.size), std::string(c.size, 'x'));
    }
    EXPECT_NE(now.find("interface stopped\n"), std::string::npos) << c.size;
  }
}

TEST(UiLogEvent, AnUnwritableDirectoryIsNoError) {
  testing::TempDir tmp;
  // A regular file where a directory is needed makes creating file/Velmor fail.
  std::ofstream(tmp / "file") << "not a directory";
  // appendEvent returns nothing, so passing means it neither throws nor creates anything.
  appendEvent(tmp / "file/Velmor", "interface started", system_clock::now());
  EXPECT_FALSE(fs::exists(tmp / "file/Velmor"));
}

}  // namespace
}  // namespace velmor::uilog
