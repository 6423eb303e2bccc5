/*
 * Platform-independent tests of the identity file. Load creates a 64-byte Ed25519 key sealed for
 * this machine, and later calls return that same key. A table of damaged contents shows which
 * error text each kind of damage gives, and that loading never overwrites the damaged file. Rotate
 * replaces good, absent and damaged files. LoadMachine and RotateMachine keep the key under the
 * device directory, and a failed mkdir is reported with its own text.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/file.h"
#include "identity/protect.h"
#include "identity_fixture.h"

namespace velmor::identity {
namespace {

using core::Bytes;

TEST_F(IdentityTest, FirstLoadCreatesAndSecondReturnsTheSameKey) {
  auto first = Load(path_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 64u);
  // Regenerating from the first 32 bytes must give back all 64, so the second half is the public
  // key that matches the seed.
  auto derived = core::ed25519_key_from_seed(core::ByteView(*first).first(32));
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, *first);
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
  // Leftovers reports names starting with identity other than identity.dat, so any temporary file
  // left by the atomic write would show up here.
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
  // The 32 seed bytes must not appear as they are in the stored file; only unprotecting the file
  // gives back the key.
  EXPECT_EQ(text.find(std::string(core::as_text(core::ByteView(*key).first(32)))),
            std::string::npos);
  auto opened = protect(*content, Direction::unprotect);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, *key);
}

// One row of the damage table: name becomes the test's suffix and text is the exact error expected
// from Load.
struct DamageCase {
  const char* name;
  Bytes clear;  // sealed for this machine; empty means an empty file
  std::string text;
};

// Each helper starts from a freshly generated key, so each case differs from a valid key only by
// the damage it names.
Bytes valid_key() { return *core::ed25519_generate_key(); }
Bytes resized(std::size_t n) {
  Bytes k = valid_key();
  // Truncates, or pads with 0x5a: resized(65) keeps all 64 key bytes and adds one, and resized(1)
  // keeps only the first byte.
  k.resize(n, 0x5a);
  return k;
}
Bytes foreign_public_half() {
  Bytes k = valid_key();
  Bytes other = valid_key();
  // Bytes 32 to 63 come from a second key, so the length is right but the seed and the public half
  // no longer belong together.
  std::copy(other.begin() + 32, other.end(), k.begin() + 32);
  return k;
}
Bytes one_flipped_public_byte() {
  Bytes k = valid_key();
  // Flipping the top bit of the last public byte breaks the match between the halves with a single
  // change.
  k[63] ^= 0x80;
  return k;
}

class IdentityDamageTest : public IdentityTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(IdentityDamageTest, FailsWithItsText) {
  const auto& c = GetParam();
  // An empty clear value cannot be sealed, because protect refuses empty input, so that case
  // writes an empty file instead.
  if (c.clear.empty()) {
    std::ofstream(path_).flush();
  } else {
    StoreSealed(c.clear);
  }
  // The bytes are captured before Load so that, afterwards, the test can show loading left the
  // damaged file as it was.
  auto before = core::ReadFile(path_);
  auto r = Load(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), c.text);
  // A damaged identity is never replaced by loading.
  EXPECT_EQ(*core::ReadFile(path_), *before);
}

// Wrong lengths give the identity-damaged text, and halves that do not match give the device-key
// text. The empty file already fails at unprotect, and that error appears under the open-failure
// prefix.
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
  // is() compares the error with the sentinel itself, so callers can tell the two kinds apart
  // without matching text.
  EXPECT_TRUE(Load(path_).error().is(ErrIdentityDamaged()));
  StoreSealed(foreign_public_half());
  EXPECT_TRUE(Load(path_).error().is(ErrDeviceKeyDamaged()));
}

TEST_F(IdentityTest, UnreadablePathIsReturnedUnchanged) {
  // A directory at the path makes the read fail; that error comes back without the identity
  // prefix.
  ASSERT_TRUE(std::filesystem::create_directory(path_));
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

TEST_F(IdentityTest, LoadMachineKeepsTheKeyInTheDeviceDirectory) {
  auto key = LoadMachine();
  ASSERT_TRUE(key) << key.error().text();
  // The machine identity sits at identity.dat directly inside the device directory.
  EXPECT_EQ(MachineIdentityPath(), DeviceDirectory() + "/identity.dat");
  EXPECT_TRUE(std::filesystem::is_directory(DeviceDirectory()));
  EXPECT_TRUE(std::filesystem::is_regular_file(MachineIdentityPath()));
  EXPECT_EQ(*LoadMachine(), *key);

  auto rotated = RotateMachine();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *key);
  EXPECT_EQ(*LoadMachine(), *rotated);
  EXPECT_TRUE(Leftovers(DeviceDirectory()).empty());
}

TEST_F(IdentityTest, DirectoryThatCannotBeCreatedIsReturnedUnchanged) {
  // A regular file named Orvantis blocks mkdir, and the system's ENOTDIR message comes back with
  // the mkdir path.
  std::ofstream(machine_ / "Orvantis") << "a file in the way";
  auto r = LoadMachine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir " + (machine_ / "Orvantis") + ": Not a directory");
}

}  // namespace
}  // namespace velmor::identity
