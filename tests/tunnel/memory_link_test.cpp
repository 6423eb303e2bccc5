// The in-memory adapter's loopback far end, over real UDP sockets: one datagram per packet, only
// from and to the named peer, and nothing but loopback addresses.
#include "tunnel/memory_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "device_calls.h"

namespace velmor::tunnel {
namespace {

using namespace std::chrono_literals;
using test::readWaiting;
using test::writeOne;

// A UDP socket on 127.0.0.1 with a port of its own, and that port.
struct Endpoint {
  core::UniqueFd fd;
  std::uint16_t port = 0;
  std::string text() const { return "127.0.0.1:" + std::to_string(port); }
};

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it
// chose. Failures use EXPECT, so the test goes on and reports them.
Endpoint bindLoopback() {
  Endpoint e{core::OpenSocket(AF_INET, SOCK_DGRAM)};
  EXPECT_TRUE(e.fd.valid());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(e.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t length = sizeof sa;
  EXPECT_EQ(::getsockname(e.fd.get(), reinterpret_cast<sockaddr*>(&sa), &length), 0);
  e.port = ntohs(sa.sin_port);
  return e;
}

// A port nobody holds a moment ago.
std::uint16_t freePort() { return bindLoopback().port; }

// Sends one datagram to a loopback port and fails the test unless the whole datagram went out in a
// single call.
void sendTo(const Endpoint& from, std::uint16_t port, const core::Bytes& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(::sendto(from.fd.get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<long>(datagram.size()));
}

// The next datagram on the endpoint within 5 s.
core::Result<core::Bytes> receive(const Endpoint& at) {
  // poll returns 1 only when the socket is readable within 5000 ms. A timeout (0) or an error (-1)
  // both become "no datagram".
  pollfd fds[1] = {core::PollFd(at.fd.get(), POLLIN)};
  if (::poll(fds, 1, 5000) != 1) return core::Error::New("no datagram");
  // 65535 bytes holds any UDP payload. The buffer then shrinks to the received length, so the
  // caller sees only the datagram.
  core::Bytes buffer(65535);
  auto n = ::recv(at.fd.get(), buffer.data(), buffer.size(), 0);
  if (n < 0) return core::Error::System("recv", errno);
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

TEST(MemoryLink, AcceptsOnlyLoopbackEndsWithAPort) {
  struct Case {
    const char* listen;
    const char* peer;
    bool valid;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", "127.0.0.1:4001", true},
      {"127.1.2.3:4000", "127.0.0.1:4001", true},
      {"0.0.0.0:4000", "127.0.0.1:4001", false},
      {"127.0.0.1:4000", "10.0.0.1:4001", false},
      {"127.0.0.1:0", "127.0.0.1:4001", false},
      {"127.0.0.1", "127.0.0.1:4001", false},
      {"localhost:4000", "127.0.0.1:4001", false},
      {"[::1]:4000", "127.0.0.1:4001", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto err = checkMemoryLink({c.listen, c.peer});
    // checkMemoryLink returns an error that is false when empty, so !err is true exactly when the
    // pair is accepted.
    EXPECT_EQ(!err, c.valid) << c.listen << " " << c.peer << ": " << err.text();
    if (!c.valid) {
      EXPECT_EQ(err.text(), "invalid memory link");
    }
  }
}

TEST(MemoryLink, CarriesOnePacketPerDatagramBothWays) {
  Endpoint computer = bindLoopback();
  // The Endpoint behind freePort is destroyed on return, closing its socket and leaving that port
  // for the link to bind.
  const std::uint16_t listen = freePort();
  auto device = openMemoryLink({"127.0.0.1:" + std::to_string(listen), computer.text()});
  ASSERT_TRUE(device.ok()) << device.error().text();

  sendTo(computer, listen, {0x45, 1, 2});
  // The peer's datagram must come out as exactly one packet, with its bytes unchanged.
  auto read = readWaiting(**device, core::Context().WithTimeout(5s));
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), (core::Bytes{0x45, 1, 2}));

  ASSERT_FALSE(writeOne(**device, {0x45, 9, 8, 7}));
  // Two writes must leave as two separate datagrams. The 1400-byte one checks that a larger packet
  // arrives whole, neither cut nor split.
  ASSERT_FALSE(writeOne(**device, core::Bytes(1400, 0x45)));
  auto first = receive(computer);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, (core::Bytes{0x45, 9, 8, 7}));
  auto second = receive(computer);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->size(), 1400u);
}

TEST(MemoryLink, IgnoresDatagramsFromAnyoneButThePeer) {
  Endpoint computer = bindLoopback();
  Endpoint stranger = bindLoopback();
  const std::uint16_t listen = freePort();
  auto device = openMemoryLink({"127.0.0.1:" + std::to_string(listen), computer.text()});
  ASSERT_TRUE(device.ok()) << device.error().text();

  // The stranger's datagram is sent first, so if the link accepted it, it would be the first
  // packet read. Reading exactly the peer's bytes shows it was dropped.
  sendTo(stranger, listen, {0x45, 0xEE});
  sendTo(computer, listen, {0x45, 0x01});
  auto read = readWaiting(**device, core::Context().WithTimeout(5s));
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), (core::Bytes{0x45, 0x01}));
}

TEST(MemoryLink, CloseStopsItAndFreesThePort) {
  Endpoint computer = bindLoopback();
  const std::uint16_t listen = freePort();
  const MemoryLinkRecord link{"127.0.0.1:" + std::to_string(listen), computer.text()};
  auto device = openMemoryLink(link);
  ASSERT_TRUE(device.ok()) << device.error().text();
  core::Result<std::vector<core::Bytes>> read = core::Error::New("not run");
  // The reader waits with no deadline, so only Close can end its wait.
  std::thread reader([&] { read = readWaiting(**device, core::Context()); });
  std::this_thread::sleep_for(100ms);
  (*device)->Close();
  reader.join();
  EXPECT_TRUE(read.error().is(core::ErrClosed())) << read.error().text();
  (*device)->Close();  // harmless
  EXPECT_TRUE(writeOne(**device, {0x45}).is(core::ErrClosed()));

  // Opening the same listen address again works only if Close released the bound port.
  auto again = openMemoryLink(link);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

}  // namespace
}  // namespace velmor::tunnel
