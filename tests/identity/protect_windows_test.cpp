#include <gtest/gtest.h>

#include <cerrno>

#include "core/bytes.h"
#include "core/win32.h"
#include "identity/protect.h"

namespace velmor::identity {
namespace {

using core::Bytes;

// What DPAPI says of a blob it cannot open: its system error, unchanged.
const std::string kInvalidData = core::WindowsError("unprotect", ERROR_INVALID_DATA).text();

TEST(ProtectWindows, DamagedBlobsFailWithTheSystemsError) {
  auto sealed = protect(Bytes(64, 0x5a), Direction::protect);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // Bytes of the sealed key and of the signature at the end, each flipped.
  for (std::size_t from_end : {1ul, 30ul, 60ul}) {
    Bytes damaged = *sealed;
    damaged[damaged.size() - from_end] ^= 0x01;
    auto r = protect(damaged, Direction::unprotect);
    ASSERT_FALSE(r) << "byte " << from_end << " from the end";
    EXPECT_EQ(r.error().text(), kInvalidData);
    EXPECT_TRUE(r.error().has_code(EBADMSG));
  }
  auto cut = protect(core::ByteView(*sealed).first(sealed->size() - 1), Direction::unprotect);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().has_code(EBADMSG)) << cut.error().text();
}

TEST(ProtectWindows, BytesThatNeverCameFromDPAPIDoNotOpen) {
  auto r = protect(core::to_bytes("not a sealed key at all, just text"), Direction::unprotect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kInvalidData);
}

}  // namespace
}  // namespace velmor::identity
