// The Wire over real loopback TCP: a stalled peer, and many senders on one connection.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/net.h"
#include "core/socket_api.h"
#include "protocol/wire.h"

namespace velmor::protocol {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<core::FdConn> client, server;
};

Pair Connected() {
  auto listener = core::TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().text();
  Pair p;
  std::thread accept([&] {
    auto c = (*listener)->Accept(core::Context().WithTimeout(10s));
    EXPECT_TRUE(c) << c.error().text();
    if (c) p.server = std::move(*c);
  });
  auto c = core::DialTcp(core::Context().WithTimeout(10s), (*listener)->Address());
  EXPECT_TRUE(c) << c.error().text();
  if (c) p.client = std::move(*c);
  accept.join();
  return p;
}

void ShrinkBuffer(int fd, int option) {
  int size = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size), 0);
}

TEST(WireSocket, WriteTimeoutFailsASenderWhosePeerStoppedReading) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  // Small buffers make the stall show after a few frames rather than megabytes.
  ShrinkBuffer(p.client->fd(), SO_SNDBUF);
  ShrinkBuffer(p.server->fd(), SO_RCVBUF);
  Wire wire(std::move(p.client));
  wire.SetWriteTimeout(100ms);
  const core::Bytes payload(65535, 0x5a);
  core::Error e;
  // The kernel can hold at most some megabytes; far fewer frames than this must stall.
  for (int i = 0; i < 1000 && !e; ++i) e = wire.Send(kFrameRelay, payload);
  ASSERT_TRUE(e) << "the stalled connection never failed a send";
  EXPECT_TRUE(e.is(core::ErrDeadlineExceeded())) << e.text();
  EXPECT_TRUE(core::is_deadline(e));
}

// Sender s's frame k: type and length depend on (s, k), and every payload byte says who sent it
// and in which order, so a frame split or spliced by another sender cannot pass the check.
constexpr int kSenders = 4;
constexpr int kFramesPerSender = 150;

std::uint8_t TypeOf(int s) { return s % 2 == 0 ? kFrameRelay : kFrameAction; }
std::size_t LengthOf(int s, int k) {
  return static_cast<std::size_t>((s * 7919 + k * 104729) % 30000 + 4);
}
std::uint8_t ByteOf(int s, int k, std::size_t i) {
  return static_cast<std::uint8_t>(s * 61 + k * 13 + i);
}

core::Bytes PayloadOf(int s, int k) {
  core::Bytes b(LengthOf(s, k));
  b[0] = static_cast<std::uint8_t>(s);
  b[1] = static_cast<std::uint8_t>(k >> 8);
  b[2] = static_cast<std::uint8_t>(k);
  for (std::size_t i = 3; i < b.size(); ++i) b[i] = ByteOf(s, k, i);
  return b;
}

// Returns an empty string when the frame is whole and in its sender's order.
std::string CheckFrame(const Frame& f, std::vector<int>& next) {
  if (f.payload.size() < 4) return "short frame";
  int s = f.payload[0];
  if (s >= kSenders) return "unknown sender " + std::to_string(s);
  int k = f.payload[1] << 8 | f.payload[2];
  if (k != next[s]) return "sender " + std::to_string(s) + " out of order";
  ++next[s];
  if (f.type != TypeOf(s)) return "wrong type";
  if (f.payload != PayloadOf(s, k)) return "frame damaged or interleaved";
  return {};
}

TEST(WireSocket, ConcurrentSendersNeverInterleaveFrames) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  ShrinkBuffer(p.client->fd(), SO_SNDBUF);  // many partial writes inside each frame
  Wire sender(std::move(p.client));
  Wire reader(std::move(p.server));
  sender.SetWriteTimeout(10s);

  std::vector<std::string> faults;
  std::thread read([&] {
    std::vector<int> next(kSenders, 0);
    for (int i = 0; i < kSenders * kFramesPerSender && faults.empty(); ++i) {
      auto f = reader.ReadFrame();
      if (!f)
        faults.push_back("read: " + f.error().text());
      else if (auto fault = CheckFrame(*f, next); !fault.empty())
        faults.push_back(fault);
    }
    // Senders blocked on a reader that gave up fail at once instead of at their deadline.
    if (!faults.empty()) reader.Close();
  });
  std::vector<core::Error> send_errors(kSenders);
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        for (int k = 0; k < kFramesPerSender && !send_errors[s]; ++k)
          send_errors[s] = sender.Send(TypeOf(s), PayloadOf(s, k));
      });
  }
  read.join();
  for (const auto& e : send_errors) EXPECT_FALSE(e) << e.text();
  EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace
}  // namespace velmor::protocol
