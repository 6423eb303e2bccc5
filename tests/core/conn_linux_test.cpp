// Keep-alive as Linux tells it back: Windows sets its timers through a control that has no
// reading counterpart, so the Windows form is only called, never read back.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "conn_pair.h"
#include "core/socket_setup.h"

namespace velmor::core {
namespace {

TEST(FdConn, KeepAliveProbesEveryGivenSeconds) {
  auto p = connected_pair();
  SetKeepAlive(p.client->fd(), std::chrono::seconds(25));
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(p.client->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  len = sizeof idle;
  ASSERT_EQ(::getsockopt(p.client->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  len = sizeof interval;
  ASSERT_EQ(::getsockopt(p.client->fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 25);
  EXPECT_EQ(interval, 25);
}

}  // namespace
}  // namespace velmor::core
