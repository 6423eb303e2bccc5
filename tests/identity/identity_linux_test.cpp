/*
 * Linux tests of loading and rotating the identity, run against the fixture's scratch ProgramData.
 * They check the file's 0600 mode and that bytes which do not unseal fail with EBADMSG and a fixed
 * text. A file sealed under another machine's secret does not open, and a rotation stopped by the
 * file size limit keeps the old key. They also check that the device directory is kept at 0700
 * with its files at 0600, and that a link inside it stops both machine operations before any
 * identity file exists.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/file.h"
#include "identity/protect.h"
#include "identity_fixture.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace velmor::identity {
namespace {

using core::Bytes;

TEST_F(IdentityTest, TheFileIsTheOwnersAlone) {
  // With no file at the path, Load creates one; stat then reads its mode, and masking with 0777
  // drops the file type bits.
  ASSERT_TRUE(Load(path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, GarbageFileCannotBeOpened) {
  std::ofstream(path_) << "not a sealed key at all, just text";
  auto r = Load(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Не удалось открыть идентификатор компьютера: unprotect: Bad message");
}

TEST_F(IdentityTest, FileFromAnotherComputerCannotBeOpened) {
  velmor::testing::TempDir other;
  // While ProgramData points at the other scratch directory, Load creates and seals the file under
  // that directory's secret; after switching back, the same bytes no longer unseal.
  platform::SetProgramData(other.path());
  std::string foreign = other / "identity.dat";
  ASSERT_TRUE(Load(foreign));
  platform::SetProgramData(machine_.path());
  auto r = Load(foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Не удалось открыть идентификатор компьютера: unprotect: Bad message");
  // has_code lets a caller test the errno without parsing the text.
  EXPECT_TRUE(r.error().has_code(EBADMSG));
}

// A write that fails half way (the file size limit stops it) leaves the old identity whole and
// no temporary file behind.
TEST_F(IdentityTest, FailedRotationKeepsTheOldFile) {
  auto first = Load(path_);
  ASSERT_TRUE(first);
  auto before = *core::ReadFile(path_);
  // Sealing once here writes the machine secret before the limit is lowered, so the limit can only
  // stop Rotate's identity write.
  ASSERT_TRUE(protect(core::to_bytes("x"), Direction::protect));  // the secret exists already

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes RLIMIT_FSIZE; while it is ignored, the
  // write fails with EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 10;
  // Only the soft limit drops to 10 bytes, far less than a sealed key, so the new file cannot be
  // written whole.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored straight after Rotate, before any assertion can return
  // early and leave them in place for later tests.
  auto rotated = Rotate(path_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(rotated);
  EXPECT_TRUE(rotated.error().has_code(EFBIG)) << rotated.error().text();
  EXPECT_EQ(*core::ReadFile(path_), before);
  EXPECT_TRUE(Leftovers(machine_.path()).empty());
  // The kept file still opens to the first key.
  EXPECT_EQ(*Load(path_), *first);
}

TEST_F(IdentityTest, LoadMachineCreatesLockedDirectory) {
  auto key = LoadMachine();
  ASSERT_TRUE(key) << key.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((machine_.path() + "/Orvantis/device").c_str(), &st), 0);
  // LoadMachine creates the ProgramData/Orvantis/device directory with mode 0700 and the key file
  // inside it with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(MachineIdentityPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, LoadMachineRelocksTheDirectory) {
  std::string dir = machine_.path() + "/Orvantis/device";
  ASSERT_TRUE(LoadMachine());
  std::string stray = dir + "/control.json";
  std::ofstream(stray) << "{}";
  ::chmod(stray.c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  // The stray file was loosened to 0644 and the directory to 0755; a second LoadMachine must
  // tighten both again.
  ASSERT_TRUE(LoadMachine());
  struct stat st {};
  ASSERT_EQ(::stat(stray.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(IdentityTest, LinkInDeviceDirectoryStopsBeforeReading) {
  std::string dir = machine_.path() + "/Orvantis/device";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // The link is made before any identity exists, so the final check shows that neither operation
  // wrote the key file once it met the link.
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/adapter.json").c_str()), 0);
  // Both machine operations are run in turn through function pointers and must fail with the same
  // text.
  for (auto* op : {&LoadMachine, &RotateMachine}) {
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected link in private data: " + dir + "/adapter.json");
    EXPECT_FALSE(std::filesystem::exists(MachineIdentityPath()));
  }
}

}  // namespace
}  // namespace velmor::identity
