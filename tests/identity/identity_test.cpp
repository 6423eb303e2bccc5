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
#include "support/temp_dir.h"

namespace velmor::identity {
namespace {

using core::Bytes;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", machine_.path().c_str(), 1);
    path_ = machine_ / "identity.dat";
  }

  // Stores clear bytes sealed for this machine, as a damaged or foreign identity would look.
  void StoreSealed(const Bytes& clear) {
    auto sealed = protect(clear, Direction::protect);
    ASSERT_TRUE(sealed);
    ASSERT_FALSE(core::WriteFileAtomic(path_, *sealed, 0600, "test-"));
  }

  // Names left in the directory besides the expected ones: temporary files must never stay.
  std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      auto name = e.path().filename().string();
      if (name.rfind("identity", 0) == 0 && name != "identity.dat") names.push_back(name);
    }
    return names;
  }

  velmor::testing::TempDir machine_;
  std::string path_;
};

TEST_F(IdentityTest, FirstLoadCreatesAndSecondReturnsTheSameKey) {
  auto first = Load(path_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 64u);
  auto derived = core::ed25519_key_from_seed(core::ByteView(*first).first(32));
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, *first);

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Leftovers(machine_.path()).empty());

  auto second = Load(path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(IdentityTest, FileHoldsOnlySealedKey) {
  auto key = Load(path_);
  ASSERT_TRUE(key);
  auto content = core::ReadFile(path_);
  ASSERT_TRUE(content);
  std::string text(core::as_text(*content));
  EXPECT_EQ(text.find(std::string(core::as_text(core::ByteView(*key).first(32)))),
            std::string::npos);
  auto opened = protect(*content, Direction::unprotect);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, *key);
}

struct DamageCase {
  const char* name;
  Bytes clear;  // sealed for this machine; empty means an empty file
  std::string text;
};

Bytes valid_key() { return *core::ed25519_generate_key(); }
Bytes resized(std::size_t n) {
  Bytes k = valid_key();
  k.resize(n, 0x5a);
  return k;
}
Bytes foreign_public_half() {
  Bytes k = valid_key();
  Bytes other = valid_key();
  std::copy(other.begin() + 32, other.end(), k.begin() + 32);
  return k;
}
Bytes one_flipped_public_byte() {
  Bytes k = valid_key();
  k[63] ^= 0x80;
  return k;
}

class IdentityDamageTest : public IdentityTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(IdentityDamageTest, FailsWithItsText) {
  const auto& c = GetParam();
  if (c.clear.empty()) {
    std::ofstream(path_).flush();
  } else {
    StoreSealed(c.clear);
  }
  auto before = core::ReadFile(path_);
  auto r = Load(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), c.text);
  // A damaged identity is never replaced by loading.
  EXPECT_EQ(*core::ReadFile(path_), *before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityDamageTest,
    ::testing::Values(
        DamageCase{"empty_file",
                   {},
                   "Не удалось открыть идентификатор компьютера: empty protected identity"},
        DamageCase{"clear_63_bytes", resized(63), "Повреждён идентификатор компьютера"},
        DamageCase{"clear_65_bytes", resized(65), "Повреждён идентификатор компьютера"},
        DamageCase{"clear_1_byte", resized(1), "Повреждён идентификатор компьютера"},
        DamageCase{"foreign_public_half", foreign_public_half(), "Повреждён ключ устройства"},
        DamageCase{"flipped_public_byte", one_flipped_public_byte(), "Повреждён ключ устройства"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTest, SentinelsAreRecognisable) {
  StoreSealed(resized(63));
  EXPECT_TRUE(Load(path_).error().is(ErrIdentityDamaged()));
  StoreSealed(foreign_public_half());
  EXPECT_TRUE(Load(path_).error().is(ErrDeviceKeyDamaged()));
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
  ::setenv("ProgramData", other.path().c_str(), 1);
  std::string foreign = other / "identity.dat";
  ASSERT_TRUE(Load(foreign));
  ::setenv("ProgramData", machine_.path().c_str(), 1);
  auto r = Load(foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Не удалось открыть идентификатор компьютера: unprotect: Bad message");
  EXPECT_TRUE(r.error().has_code(EBADMSG));
}

TEST_F(IdentityTest, UnreadablePathIsReturnedUnchanged) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  auto r = Load(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + path_ + ": not a regular file");
}

TEST_F(IdentityTest, RotateReplacesTheKey) {
  auto first = Load(path_);
  ASSERT_TRUE(first);
  auto rotated = Rotate(path_);
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_NE(*rotated, *first);
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *rotated);
  EXPECT_TRUE(Leftovers(machine_.path()).empty());
}

TEST_F(IdentityTest, RotateWithoutFileCreatesOne) {
  auto rotated = Rotate(path_);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*Load(path_), *rotated);
}

TEST_F(IdentityTest, RotateReplacesADamagedIdentity) {
  StoreSealed(resized(63));
  auto rotated = Rotate(path_);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*Load(path_), *rotated);
}

// A write that fails half way (the file size limit stops it) leaves the old identity whole and
// no temporary file behind.
TEST_F(IdentityTest, FailedRotationKeepsTheOldFile) {
  auto first = Load(path_);
  ASSERT_TRUE(first);
  auto before = *core::ReadFile(path_);
  ASSERT_TRUE(protect(core::to_bytes("x"), Direction::protect));  // the secret exists already

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto rotated = Rotate(path_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(rotated);
  EXPECT_TRUE(rotated.error().has_code(EFBIG)) << rotated.error().text();
  EXPECT_EQ(*core::ReadFile(path_), before);
  EXPECT_TRUE(Leftovers(machine_.path()).empty());
  EXPECT_EQ(*Load(path_), *first);
}

TEST_F(IdentityTest, LoadMachineCreatesLockedDirectory) {
  auto key = LoadMachine();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(MachineIdentityPath(), machine_.path() + "/Orvantis/device/identity.dat");
  struct stat st {};
  ASSERT_EQ(::stat((machine_.path() + "/Orvantis/device").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(MachineIdentityPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*LoadMachine(), *key);

  auto rotated = RotateMachine();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *key);
  EXPECT_EQ(*LoadMachine(), *rotated);
}

TEST_F(IdentityTest, LoadMachineRelocksTheDirectory) {
  std::string dir = machine_.path() + "/Orvantis/device";
  ASSERT_TRUE(LoadMachine());
  std::string stray = dir + "/control.json";
  std::ofstream(stray) << "{}";
  ::chmod(stray.c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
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
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/adapter.json").c_str()), 0);
  for (auto* op : {&LoadMachine, &RotateMachine}) {
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected link in private data: " + dir + "/adapter.json");
    EXPECT_FALSE(std::filesystem::exists(MachineIdentityPath()));
  }
}

TEST_F(IdentityTest, DirectoryThatCannotBeCreatedIsReturnedUnchanged) {
  std::ofstream(machine_ / "Orvantis") << "a file in the way";
  auto r = LoadMachine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir " + (machine_ / "Orvantis") + ": Not a directory");
}

}  // namespace
}  // namespace velmor::identity
