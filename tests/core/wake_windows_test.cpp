// The Windows wake-up is a loopback datagram socket: signals wake a poll at once however many
// came, and one Clear quiets it again.
#include <gtest/gtest.h>

#include "core/socket_api.h"
#include "core/wake.h"

namespace velmor::core {
namespace {

bool readable(const Wake& w) {
  pollfd p = PollFd(w.fd(), POLLIN);
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Wake, SignalsWakeAPollUntilCleared) {
  auto w = Wake::Create();
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_FALSE(readable(*w));
  for (int i = 0; i < 100; ++i) w->Signal();
  pollfd p = PollFd(w->fd(), POLLIN);
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  w->Clear();
  EXPECT_FALSE(readable(*w)) << "one Clear takes every signal";
  w->Signal();
  EXPECT_TRUE(readable(*w));
}

}  // namespace
}  // namespace velmor::core
