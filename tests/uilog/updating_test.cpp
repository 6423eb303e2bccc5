/*
 * Tests the update marker. updatingAt is true when the marker's modification time is less than 300
 * seconds before now, or is in the future. It is false when the file or its directory is missing.
 * updateMarkerPath lies under ProgramData, and Updating checks that path.
 */
#include "uilog/updating.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmor::uilog {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Sets the marker's modification time to t.
void touchAt(const std::string& path, system_clock::time_point t) {
  std::error_code ec;
  // The conversion goes through file_clock because last_write_time takes file_clock times, not
  // system_clock ones.
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(t), ec);
  // An ASSERT in this void helper returns only from touchAt, so the calling test continues after a
  // failure.
  ASSERT_FALSE(ec) << ec.message();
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
  // 299 seconds is fresh and 300 is not, so the limit is strictly under five minutes. -3600 is an
  // hour ahead and still counts as updating.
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
  // A missing parent directory counts the same as a missing file: no error, just false.
  EXPECT_FALSE(updatingAt(tmp / "missing/dir/updating", system_clock::now()));
}

TEST(UpdateMarker, LooksUnderProgramData) {
  testing::TempDir tmp;
  testing::ScopedEnv programData("ProgramData", tmp.path());
  EXPECT_EQ(updateMarkerPath(), tmp.path() + "/Orvantis/device/updating");
  // Before the marker exists Updating is false. Creating it stamps the current time, which makes
  // it true.
  EXPECT_FALSE(Updating());
  std::filesystem::create_directories(tmp / "Orvantis/device");
  std::ofstream(tmp / "Orvantis/device/updating") << "";
  EXPECT_TRUE(Updating());
}

}  // namespace
}  // namespace velmor::uilog
