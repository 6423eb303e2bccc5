// The Windows form: paths that begin with a drive, as ProgramData gives them, and a replacing
// move over a file that a reader holds open, as the service's readers do.
#include <windows.h>

#include <filesystem>
#include <thread>

#include "core/file.h"
#include "file_fixture.h"

namespace velmor::core {
namespace {

TEST_F(FileTest, MakeDirectoriesFromADrive) {
  ASSERT_EQ(dir_.substr(1, 2), ":/") << dir_;
  const std::string deep = dir_ + "/Orvantis/device";
  ASSERT_FALSE(MakeDirectories(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // The same folder named with the system's own separators.
  std::string backslashed = deep;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_FALSE(MakeDirectories(backslashed, 0700));
}

// A reader that holds the file for a moment delays the replacement instead of failing it.
TEST_F(FileTest, ReplacesAFileOnceItsReaderLetsGo) {
  const std::string path = dir_ + "/preferences.json";
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes("first"), 0600, "prefs-"));
  HANDLE reader = ::CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::CloseHandle(reader);
  });
  Error e = WriteFileAtomic(path, as_bytes("second"), 0600, "prefs-");
  letGo.join();
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(as_text(*ReadFile(path)), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"preferences.json"}) << "no temporary file left";
}

// Readers that look now and then never see a torn file, and never make a replacement fail. As
// the service's readers do they pause between looks: Windows cannot replace a file while a reader
// holds it, so a reader that never lets go would hold the writer off for good.
TEST_F(FileTest, ReadersSeeOldOrNewNeverAMix) { readersSeeOldOrNew(std::chrono::milliseconds(1)); }

}  // namespace
}  // namespace velmor::core
