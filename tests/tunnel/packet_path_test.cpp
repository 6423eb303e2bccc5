// Packets through a real TUN interface in a namespace of the test's own: what the computer sends
// into the virtual network comes out of a read, and what a write hands over reaches the computer.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/task_group.h"
#include "device_calls.h"
#include "namespace_fixture.h"
#include "packets.h"
#include "platform/system.h"
#include "tunnel/open_persistent.h"

namespace velmor::tunnel::test {
namespace {

using namespace std::chrono_literals;

// kLocal is the address the adapter is opened with. kPeer is another address of the virtual
// subnet, so traffic to it goes into the adapter.
const IPv4Address kLocal = {10, 204, 0, 1};
const IPv4Address kPeer = {10, 204, 0, 9};

class PacketPathTest : public NamespaceTest {
 protected:
  // If namespace setup was skipped or failed fatally, the test body never runs. Otherwise the
  // adapter is installed and opened on kLocal, and a failed open stops the test.
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install();
    auto dev = openPersistent(core::Context(), ipv4Text(kLocal));
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    device_ = std::move(*dev);
  }
  void TearDown() override {
    device_.reset();
    NamespaceTest::TearDown();
  }

  core::UniqueFd udpSocket(const IPv4Address& bindTo, std::uint16_t port) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, bindTo.data(), 4);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
        << std::strerror(errno);
    return fd;
  }

  // Reads until a packet matches, skipping whatever else the kernel sends out (IPv6 chatter).
  template <class Match>
  core::Result<core::Bytes> readUntil(Match match) {
    // One 10 s deadline covers the whole search, so a stream of unmatched packets cannot stretch
    // the wait.
    auto ctx = core::Context().WithTimeout(10s);
    for (;;) {
      auto packets = readWaiting(*device_, ctx);
      // A deadline or any other read error ends the search and is handed back unchanged.
      if (!packets) return packets.error();
      for (auto& p : *packets)
        if (match(p)) return std::move(p);
    }
  }

  std::unique_ptr<PacketDevice> device_;
};

TEST_F(PacketPathTest, WhatTheComputerSendsComesOutOfRead) {
  // Sends a datagram from kLocal:4000 to kPeer:5000. Because kPeer lies behind the adapter, the
  // device must be the place it shows up.
  auto sock = udpSocket(kLocal, 4000);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  std::memcpy(&to.sin_addr, kPeer.data(), 4);
  const std::string payload = "outbound through the adapter";
  ASSERT_EQ(::sendto(sock.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));

  auto pkt = readUntil([](const core::Bytes& p) {
    // A high nibble of 4 in byte 0 means IPv4, and byte 9 is the protocol field.
    return p.size() >= kIPv4HeaderBytes && (p[0] >> 4) == 4 && p[9] == kProtoUDP;
  });
  ASSERT_TRUE(pkt.ok()) << pkt.error().text();
  EXPECT_EQ(sourceOf(*pkt), kLocal);
  EXPECT_EQ(destinationOf(*pkt), kPeer);
  // The payload starts 28 bytes in: a 20-byte IPv4 header without options, then the 8-byte UDP
  // header.
  std::string got(pkt->begin() + kIPv4HeaderBytes + kUDPHeaderBytes, pkt->end());
  EXPECT_EQ(got, payload);
}

TEST_F(PacketPathTest, WhatWriteHandsOverReachesTheComputer) {
  auto sock = udpSocket(kLocal, 6000);
  const std::string payload = "inbound through the adapter";
  // The reverse path: a hand-built datagram from kPeer:5000 to the bound kLocal:6000 goes into the
  // device. The socket must then receive it with the peer as sender.
  ASSERT_FALSE(writeOne(*device_, udpPacket(kPeer, 5000, kLocal, 6000, core::as_bytes(payload))));

  pollfd pfd{sock.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "nothing arrived";
  char buf[256];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n =
      ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), payload);
  EXPECT_EQ(std::memcmp(&from.sin_addr, kPeer.data(), 4), 0);
  EXPECT_EQ(ntohs(from.sin_port), 5000);
}

TEST_F(PacketPathTest, PingAcrossTheAdapterIsAnswered) {
  // The ping tool pings the peer; this test plays the peer on the device side.
  std::atomic<bool> pingDone{false};
  core::Error pingResult;
  core::TaskGroup tasks;
  // ping runs on a task so this thread can answer it. -c 1 sends one request and -W 10 waits up to
  // 10 s for the reply, which exists only once echoReplyTo is written back.
  tasks.Go([&] {
    pingResult =
        platform::Run(platform::System("ping"), {"-n", "-c", "1", "-W", "10", ipv4Text(kPeer)});
    pingDone = true;
  });
  auto request = readUntil([](const core::Bytes& p) { return isICMPEchoRequest(p); });
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(sourceOf(*request), kLocal);
  EXPECT_EQ(destinationOf(*request), kPeer);
  ASSERT_FALSE(writeOne(*device_, echoReplyTo(*request)));
  // Wait joins the ping task before pingResult and pingDone are read.
  tasks.Wait();
  EXPECT_TRUE(pingDone);
  EXPECT_FALSE(pingResult) << pingResult.text();
}

TEST_F(PacketPathTest, CancelledReadOnAnIdleAdapterReturnsPromptly) {
  // The read is cancelled 300 ms in. The time is taken just before Cancel, so the measured gap is
  // only how long the read takes to react.
  auto ctx = core::Context().WithCancel();
  std::atomic<core::Clock::time_point> cancelledAt{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = core::Clock::now();
    ctx.Cancel();
  });
  core::Result<std::vector<core::Bytes>> r = core::Error::New("not run");
  do {
    r = readWaiting(*device_, ctx);
  } while (r.ok());  // any stray packet the kernel sends is not the point here
  auto returnedAt = core::Clock::now();
  canceller.join();
  EXPECT_TRUE(r.error().is(core::ErrCancelled())) << r.error().text();
  // About 100 ms by design; asserted generously.
  EXPECT_LT(returnedAt - cancelledAt.load(), 1s);
}

TEST_F(PacketPathTest, RemovedInterfaceEndsPendingRead) {
  core::Result<std::vector<core::Bytes>> r = core::Error::New("not run");
  // Each read gets 10 s, far more than the 100 ms before the link is deleted. An error that is not
  // a deadline therefore means the removal ended the read.
  std::thread reader([&] {
    do {
      r = readWaiting(*device_, core::Context().WithTimeout(10s));
    } while (r.ok());
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(ip({"link", "delete", "dev", "velmor0"}));
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(core::is_deadline(r.error())) << r.error().text();
  // EXPECT_TRUE on an Error means writing to the removed interface must now fail.
  EXPECT_TRUE(writeOne(*device_, udpPacket(kPeer, 1, kLocal, 2, {})));
}

// Close takes the link down only the first time. After that it leaves the link alone even when it
// is brought up again, and it never deletes the interface or its alias.
TEST_F(PacketPathTest, CloseTakesTheLinkDownOnlyOnce) {
  EXPECT_TRUE(link("velmor0").flags & IFF_UP);
  device_->Close();
  EXPECT_FALSE(link("velmor0").flags & IFF_UP);
  // Up again by hand: a second Close must not touch it.
  ASSERT_FALSE(ip({"link", "set", "dev", "velmor0", "up"}));
  device_->Close();
  EXPECT_TRUE(link("velmor0").flags & IFF_UP);
  // The interface itself stays: it belongs to the installer.
  EXPECT_EQ(link("velmor0").alias, kMarker);
}

}  // namespace
}  // namespace velmor::tunnel::test
