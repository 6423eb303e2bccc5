// The Linux form of the UI log: what is planted under the log's name (links, a pipe) is never
// written through or moved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/temp_dir.h"
#include "uilog/event.h"

namespace velmor::uilog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Reads in binary mode so the byte comparison of the kept file sees exactly what was on disk.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One way of occupying the log's name before appendEvent runs.
struct PlantedCase {
  const char* name;
  // Plants something under the log's name in dir; returns the path that must stay unwritten.
  std::function<std::string(const std::string& dir)> plant;
};

// For each case, the test records the kept entry's type and contents and appends one event. It
// then requires the same type and contents, no ui.log.old, and ui.log still being the planted link
// or pipe.
TEST(UiLogEvent, AnythingButAPlainFileUnderTheLogsNameIsLeftAlone) {
  const std::vector<PlantedCase> cases = {
      {"link to a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/target") << "root's file\n";
         // ui.log becomes a link, so any write that follows it would change target's text.
         fs::create_symlink(dir + "/target", dir + "/ui.log");
         return dir + "/target";
       }},
      {"link to a missing file",
       [](const std::string& dir) {
         // A dangling link: an open that follows it with create would bring target into existence,
         // which the type check catches.
         fs::create_symlink(dir + "/target", dir + "/ui.log");
         return dir + "/target";
       }},
      {"link to a large file",
       [](const std::string& dir) {
         // One byte over kLogLimitBytes, so code that followed the link would see a file due for
         // rotation and rename ui.log away.
         std::ofstream(dir + "/target") << std::string(kLogLimitBytes + 1, 'x');
         fs::create_symlink(dir + "/target", dir + "/ui.log");
         return dir + "/target";
       }},
      {"pipe without a reader",
       [](const std::string& dir) {
         // A FIFO with no reader: a blocking write-only open of it waits for a reader, so such an
         // open would hang the test.
         EXPECT_EQ(::mkfifo((dir + "/ui.log").c_str(), 0666), 0);
         return dir + "/ui.log";
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const std::string kept = c.plant(tmp.path());
    std::error_code ec;
    // not_found stands in for a missing target, so the dangling-link case must still find nothing
    // afterwards.
    const auto before = fs::exists(kept) ? fs::status(kept).type() : fs::file_type::not_found;
    const std::string contents = fs::is_regular_file(kept) ? readFile(kept) : "";
    appendEvent(tmp.path(), "interface started", system_clock::now());
    EXPECT_EQ(fs::exists(kept) ? fs::status(kept).type() : fs::file_type::not_found, before)
        << c.name;
    if (fs::is_regular_file(kept)) {
      EXPECT_EQ(readFile(kept), contents) << c.name;
    }
    EXPECT_FALSE(fs::exists(tmp / "ui.log.old", ec)) << c.name << ": the planted entry was moved";
    // is_symlink looks at the entry itself, not at what it points to.
    EXPECT_TRUE(fs::is_symlink(tmp / "ui.log") || fs::is_fifo(tmp / "ui.log")) << c.name;
  }
}

}  // namespace
}  // namespace velmor::uilog
