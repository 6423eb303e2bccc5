/*
 * Cross-platform checks of protect: sealing and unsealing round-trips several inputs, and sealing
 * the same bytes twice gives different results. Empty input fails in both directions with one text
 * and one sentinel.
 */
#include "identity/protect.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace velmor::identity {
namespace {

using core::Bytes;

// A machine of its own (on Linux, where its secret lives).
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetProgramData(machine_.path()); }

  velmor::testing::TempDir machine_;
};

TEST_F(ProtectTest, RoundTrips) {
  // The inputs include a key-sized 64 bytes and a single zero byte, the smallest input that is not
  // empty.
  for (const Bytes& clear :
       {core::to_bytes("a secret worth keeping"), Bytes(64, 0x5a), Bytes(1, 0)}) {
    auto sealed = protect(clear, Direction::protect);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_NE(*sealed, clear);
    auto opened = protect(*sealed, Direction::unprotect);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, clear);
  }
}

TEST_F(ProtectTest, SealsDifferentlyEachTime) {
  Bytes clear = core::to_bytes("same");
  auto a = protect(clear, Direction::protect);
  auto b = protect(clear, Direction::protect);
  ASSERT_TRUE(a && b);
  // Sealing is not deterministic, so two equal results for the same clear bytes count as a
  // failure.
  EXPECT_NE(*a, *b);
}

TEST_F(ProtectTest, EmptyInputFailsBothWays) {
  for (auto direction : {Direction::protect, Direction::unprotect}) {
    // Both directions give the same text and the ErrEmptyProtected sentinel, so callers can test
    // with is() as well as by text.
    auto r = protect({}, direction);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "empty protected identity");
    EXPECT_TRUE(r.error().is(ErrEmptyProtected()));
  }
}

}  // namespace
}  // namespace velmor::identity
