#include "uilog/updating.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace velmor::uilog {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Sets the marker's modification time to t.
void touchAt(const std::string& path, system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct MarkerCase {
  seconds age;  // negative: in the future
  bool updating;
};

TEST(UpdateMarker, FreshForLessThanFiveMinutes) {
  testing::TempDir tmp;
  const std::string marker = tmp / "updating";
  std::ofstream(marker) << "";
  const auto now = system_clock::now();
  for (const MarkerCase c : {MarkerCase{seconds(0), true}, MarkerCase{seconds(299), true},
                             MarkerCase{seconds(300), false}, MarkerCase{seconds(301), false},
                             MarkerCase{seconds(-3600), true}}) {
    touchAt(marker, now - c.age);
    EXPECT_EQ(updatingAt(marker, now), c.updating) << c.age.count();
  }
}

TEST(UpdateMarker, NoMarkerIsNoUpdate) {
  testing::TempDir tmp;
  EXPECT_FALSE(updatingAt(tmp / "updating", system_clock::now()));
  EXPECT_FALSE(updatingAt(tmp / "missing/dir/updating", system_clock::now()));
}

TEST(UpdateMarker, LooksUnderProgramData) {
  testing::TempDir tmp;
  ::setenv("ProgramData", tmp.path().c_str(), 1);
  EXPECT_EQ(updateMarkerPath(), tmp.path() + "/Orvantis/device/updating");
  EXPECT_FALSE(Updating());
  std::filesystem::create_directories(tmp / "Orvantis/device");
  std::ofstream(tmp / "Orvantis/device/updating") << "";
  EXPECT_TRUE(Updating());
  ::unsetenv("ProgramData");
}

}  // namespace
}  // namespace velmor::uilog
