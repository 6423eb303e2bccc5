// The Windows form: paths that begin with a drive, as ProgramData gives them, and a replacing
// move over a file that a reader holds open, as the service's readers do.
#include <windows.h>

#include <atomic>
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

// Readers that look now and then never see a torn file, and never make a replacement fail.
TEST_F(FileTest, ReadersSeeOldOrNewNeverAMix) {
  std::string path = dir_ + "/state";
  std::string a(100000, 'a'), b(50000, 'b');
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes(a), 0600, "s-"));
  std::atomic<bool> stop{false};
  Error writeFailed;
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop && !writeFailed; ++i)
      writeFailed = WriteFileAtomic(path, as_bytes(i % 2 ? a : b), 0600, "s-");
    stop = true;
  });
  Error readFailed;
  std::string torn;
  while (!stop) {
    auto r = ReadFile(path);
    if (!r) {
      readFailed = r.error();
      break;
    }
    std::string got(as_text(*r));
    if (got != a && got != b) torn = std::to_string(got.size()) + " bytes";
    // As the service's readers do: a look, then a pause. Windows cannot replace a file while a
    // reader holds it, so a reader that never lets go would hold the writer off for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(writeFailed) << writeFailed.text();
  EXPECT_FALSE(readFailed) << readFailed.text();
  EXPECT_EQ(torn, "") << "torn read";
}

}  // namespace
}  // namespace velmor::core
