/*
 * Linux tests of protect, which seals under a 32-byte machine secret kept at MachineSecretPath
 * under ProgramData. The first seal creates the secret as a private regular file. A known blob
 * pins the format, flipped or truncated blobs fail with EBADMSG, and a different ProgramData
 * cannot open another machine's blob. A secret reached through a link, or one of the wrong size,
 * is refused and left in place.
 */
#include "identity/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/file.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace velmor::identity {
namespace {

using core::Bytes;

// SetUp points ProgramData at machine_; UseMachine points it at another scratch directory, so that
// a different secret is used.
class MachineSecretTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetProgramData(machine_.path()); }
  void UseMachine(const velmor::testing::TempDir& m) { platform::SetProgramData(m.path()); }

  velmor::testing::TempDir machine_;
};

TEST_F(MachineSecretTest, TheFirstSealCreatesAPrivateSecret) {
  ASSERT_TRUE(protect(core::to_bytes("a secret worth keeping"), Direction::protect));

  struct stat st {};
  // lstat, not stat, so a link would be seen as a link and fail the S_ISREG check.
  ASSERT_EQ(::lstat(MachineSecretPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

// The blob layout, pinned by a known answer: magic "VPD1", nonce, AES-256-GCM ciphertext and
// tag with the magic as associated data, under the secret 00 01 .. 1f.
TEST_F(MachineSecretTest, OpensKnownBlob) {
  // The test writes the secret itself rather than through protect, so it has to create the parent
  // directory first.
  ASSERT_EQ(::mkdir((machine_ / "Orvantis").c_str(), 0700), 0);
  Bytes secret;
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<std::uint8_t>(i));
  // WriteFileAtomic returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(core::WriteFileAtomic(MachineSecretPath(), secret, 0600, "test-"));
  auto blob = core::hex_decode(
      "56504431070707070707070707070707670fca3000a65e2cf950f2d8efbb8e6cb49a6e1a8e");
  ASSERT_TRUE(blob);
  auto opened = protect(*blob, Direction::unprotect);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(core::as_text(*opened), "hello");
}

TEST_F(MachineSecretTest, DamagedBlobsFail) {
  auto sealed = protect(core::to_bytes("0123456789"), Direction::protect);
  ASSERT_TRUE(sealed);
  // magic, nonce, ciphertext and tag, one byte each; then cut short.
  for (std::size_t at : {0ul, 4ul, 16ul, sealed->size() - 1}) {
    Bytes damaged = *sealed;
    damaged[at] ^= 0x01;
    auto r = protect(damaged, Direction::unprotect);
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_EQ(r.error().text(), "unprotect: Bad message");
    EXPECT_TRUE(r.error().has_code(EBADMSG));
  }
  // Truncations of every length fail with EBADMSG; only the code is checked, not the text.
  for (std::size_t size : {1ul, 4ul, 31ul, sealed->size() - 1}) {
    auto r = protect(core::ByteView(*sealed).first(size), Direction::unprotect);
    ASSERT_FALSE(r) << "size " << size;
    EXPECT_TRUE(r.error().has_code(EBADMSG));
  }
}

TEST_F(MachineSecretTest, AnotherMachineCannotOpen) {
  auto sealed = protect(core::to_bytes("mine"), Direction::protect);
  ASSERT_TRUE(sealed);
  velmor::testing::TempDir other;
  UseMachine(other);
  auto r = protect(*sealed, Direction::unprotect);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has_code(EBADMSG));
  // Switching back opens the same bytes, so the earlier failure came from the other secret, not
  // from the blob.
  UseMachine(machine_);
  EXPECT_TRUE(protect(*sealed, Direction::unprotect));
}

TEST_F(MachineSecretTest, SecretReachedThroughLinkIsRefused) {
  velmor::testing::TempDir elsewhere;
  std::string target = elsewhere / "secret";
  std::ofstream(target) << std::string(32, 'k');
  ASSERT_EQ(::mkdir((machine_ / "Orvantis").c_str(), 0700), 0);
  // The link's target holds 32 bytes, a valid size, so the link itself is the only reason left to
  // refuse it.
  ASSERT_EQ(::symlink(target.c_str(), MachineSecretPath().c_str()), 0);
  auto r = protect(core::to_bytes("x"), Direction::protect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "machine secret " + MachineSecretPath() + ": unexpected link");
}

TEST_F(MachineSecretTest, DamagedSecretIsReportedNotReplaced) {
  ASSERT_EQ(::mkdir((machine_ / "Orvantis").c_str(), 0700), 0);
  // Five bytes is not the secret's size; protect must report it and not create a new secret over
  // it, which the check on the file's content confirms.
  std::ofstream(MachineSecretPath()) << "short";
  auto r = protect(core::to_bytes("x"), Direction::protect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "machine secret " + MachineSecretPath() + ": damaged");
  auto content = core::ReadFile(MachineSecretPath());
  ASSERT_TRUE(content);
  EXPECT_EQ(core::as_text(*content), "short");
}

}  // namespace
}  // namespace velmor::identity
