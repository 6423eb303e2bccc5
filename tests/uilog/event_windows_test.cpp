// The Windows form of the UI log: a directory planted under the log's name is never written
// through or moved, and a log held open by another writer still rotates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/win32.h"
#include "support/temp_dir.h"
#include "uilog/event.h"
#include "uilog/log_file.h"

namespace velmor::uilog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reparse points are not planted: Wine's CreateSymbolicLinkW reports success and makes nothing.
struct PlantedCase {
  const char* name;
  // Plants something under the log's name in dir; returns the path that must stay unwritten.
  std::function<std::string(const std::string& dir)> plant;
};

TEST(UiLogEvent, AnythingButAPlainFileUnderTheLogsNameIsLeftAlone) {
  const std::vector<PlantedCase> cases = {
      {"a directory",
       [](const std::string& dir) {
         fs::create_directory(dir + "/ui.log");
         return dir + "/ui.log";
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const std::string kept = c.plant(tmp.path());
    std::error_code ec;
    const bool existed = fs::exists(kept, ec);
    const std::string contents = fs::is_regular_file(kept, ec) ? readFile(kept) : "";
    appendEvent(tmp.path(), "interface started", system_clock::now());
    EXPECT_EQ(fs::exists(kept, ec), existed) << c.name;
    if (fs::is_regular_file(kept, ec)) {
      EXPECT_EQ(readFile(kept), contents) << c.name;
    }
    EXPECT_FALSE(fs::exists(tmp / "ui.log.old", ec)) << c.name << ": the planted entry was moved";
    EXPECT_TRUE(fs::is_directory(tmp / "ui.log", ec)) << c.name;
  }
}

TEST(UiLogEvent, ALogHeldOpenByAnotherWriterStillRotates) {
  testing::TempDir tmp;
  const std::string log = tmp / "ui.log";
  std::ofstream(log, std::ios::binary) << std::string(kLogLimitBytes + 1, 'x');
  core::UniqueFd other = openLogFile(log);  // the other desktop process's handle
  ASSERT_TRUE(other.valid());
  appendEvent(tmp.path(), "interface stopped", system_clock::now());
  EXPECT_EQ(readFile(log + ".old").size(), kLogLimitBytes + 1);
  EXPECT_NE(readFile(log).find("interface stopped\n"), std::string::npos);
  appendLine(other, "from the other writer\n");
  EXPECT_NE(readFile(log + ".old").find("from the other writer\n"), std::string::npos)
      << "the other writer's handle follows the renamed file";
}

TEST(UiLogEvent, LinesOfTwoWritersLandWhole) {
  testing::TempDir tmp;
  const std::string log = tmp / "ui.log";
  core::UniqueFd first = openLogFile(log);
  core::UniqueFd second = openLogFile(log);
  ASSERT_TRUE(first.valid() && second.valid());
  appendLine(first, "one\n");
  appendLine(second, "two\n");
  appendLine(first, "three\n");
  EXPECT_EQ(readFile(log), "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace velmor::uilog
