// The packet device over a local socket pair: a SOCK_SEQPACKET pair keeps packet boundaries the
// way the TUN descriptor does, so every behaviour that does not need the kernel's IP stack is
// pinned here without root.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "device_calls.h"
#include "packets.h"
#include "tunnel/offload.h"
#include "tunnel/persistent_device.h"

namespace velmor::tunnel {
namespace {

using namespace std::chrono_literals;
using test::readWaiting;
using test::writeOne;

struct Pair {
  std::unique_ptr<PersistentDevice> device;
  core::UniqueFd peer;
};

Pair makePair(int type = SOCK_SEQPACKET, int sendBufferBytes = 0, bool offloads = false) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
  if (sendBufferBytes > 0) {
    EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof(int)), 0);
  }
  auto device = PersistentDevice::Adopt(core::UniqueFd(fds[0]), 0, offloads);
  EXPECT_TRUE(device.ok());
  return {std::move(*device), core::UniqueFd(fds[1])};
}

bool peerHasData(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

TEST(PacketDeviceIO, CarriesWholePacketsBothWays) {
  auto p = makePair();
  core::Bytes out = {0x45, 1, 2, 3, 4};
  ASSERT_FALSE(writeOne(*p.device, out));
  std::uint8_t buf[64];
  ASSERT_EQ(::recv(p.peer.get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(core::Bytes(buf, buf + 5), out);

  ASSERT_EQ(::send(p.peer.get(), "\x45\x00\x00", 3, 0), 3);
  ASSERT_EQ(::send(p.peer.get(), "\x45\x01", 2, 0), 2);
  auto read = readWaiting(*p.device, core::Context());
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].size(), 3u);
  EXPECT_EQ((*read)[1], (core::Bytes{0x45, 0x01}));
}

TEST(PacketDeviceIO, ChecksPacketSizesBeforeTouchingTheDevice) {
  auto p = makePair();
  struct Case {
    std::size_t size;
    bool refused;
  };
  const Case cases[] = {{0, true}, {65536, true}, {70000, true}, {1, false}, {65535, false}};
  for (const auto& c : cases) {
    auto err = writeOne(*p.device, core::Bytes(c.size, 0x45));
    if (c.refused) {
      EXPECT_EQ(err.text(), "invalid packet size") << c.size;
      EXPECT_FALSE(peerHasData(p.peer.get())) << c.size;
      continue;
    }
    EXPECT_FALSE(err) << c.size << ": " << err.text();
    std::vector<std::uint8_t> buf(70000);
    EXPECT_EQ(::recv(p.peer.get(), buf.data(), buf.size(), 0), static_cast<ssize_t>(c.size));
  }
}

TEST(PacketDeviceIO, CancelledReadReturnsPromptly) {
  auto p = makePair();
  auto ctx = core::Context().WithCancel();
  std::atomic<core::Clock::time_point> cancelledAt{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelledAt = core::Clock::now();
    ctx.Cancel();
  });
  auto r = readWaiting(*p.device, ctx);
  auto returnedAt = core::Clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(core::ErrCancelled())) << r.error().text();
  // About 100 ms by design; generous here so a loaded machine does not fail the test.
  EXPECT_LT(returnedAt - cancelledAt.load(), 1s);
}

TEST(PacketDeviceIO, EndedContextReadsNothing) {
  auto p = makePair();
  ASSERT_EQ(::send(p.peer.get(), "\x45", 1, 0), 1);
  auto ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto r = readWaiting(*p.device, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(core::ErrCancelled()));
  // The waiting packet is still there for the next read.
  auto next = readWaiting(*p.device, core::Context());
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(next->front().size(), 1u);
}

TEST(PacketDeviceIO, ReadHonoursADeadline) {
  auto p = makePair();
  auto r = readWaiting(*p.device, core::Context().WithTimeout(150ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is_deadline(r.error())) << r.error().text();
}

TEST(PacketDeviceIO, CloseWakesAPendingReadAndHappensOnce) {
  auto p = makePair();
  core::Result<std::vector<core::Bytes>> r = core::Error::New("not run");
  std::thread reader([&] { r = readWaiting(*p.device, core::Context()); });
  std::this_thread::sleep_for(100ms);
  p.device->Close();
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(core::ErrClosed())) << r.error().text();
  p.device->Close();  // harmless
  EXPECT_TRUE(writeOne(*p.device, core::Bytes{0x45}).is(core::ErrClosed()));
  EXPECT_FALSE(readWaiting(*p.device, core::Context()).ok());
  // The descriptor itself is closed: the peer sees the end.
  char b;
  EXPECT_EQ(::recv(p.peer.get(), &b, 1, 0), 0);
}

// Two tasks may take what waits: the one that sent into the adapter a moment ago without
// waiting, the reader after its wake-up; a packet goes to one of them, none is lost or doubled.
TEST(PacketDeviceIO, ReadyPacketsAreTakenWithoutWaitingAndOnlyOnce) {
  auto p = makePair();
  PacketBatch batch;
  ASSERT_FALSE(p.device->ReadReady(batch));
  EXPECT_EQ(batch.size(), 0u) << "nothing waits: nothing read, no wait";
  EXPECT_TRUE(core::is_deadline(p.device->WaitReadable(core::Context().WithTimeout(50ms))));

  ASSERT_EQ(::send(p.peer.get(), "\x45\x00\x00", 3, 0), 3);
  ASSERT_EQ(::send(p.peer.get(), "\x45\x01", 2, 0), 2);
  ASSERT_FALSE(p.device->WaitReadable(core::Context()));
  ASSERT_FALSE(p.device->WaitReadable(core::Context())) << "waiting takes nothing";
  ASSERT_FALSE(p.device->ReadReady(batch));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(core::Bytes(batch.packet(1).begin(), batch.packet(1).end()), (core::Bytes{0x45, 0x01}));
  ASSERT_FALSE(p.device->ReadReady(batch));
  EXPECT_EQ(batch.size(), 0u);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.device->Close();
  });
  EXPECT_TRUE(p.device->WaitReadable(core::Context()).is(core::ErrClosed()));
  closer.join();
  EXPECT_TRUE(p.device->ReadReady(batch).is(core::ErrClosed()));
}

// A frame as an adapter with offloads hands it over: the virtio header, then the packet.
core::Bytes framed(const VirtioHeader& h, core::ByteView packet) {
  core::Bytes frame(kVirtioHeaderBytes);
  writeVirtioHeader(h, frame.data());
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// The kernel cuts a stream as finely as the peer's MSS asks, down to 8 bytes a piece (its
// smallest send MSS, 48, less 40 bytes of options), so one 64 KiB segment may be thousands of
// packets, far more than a batch holds. Whatever the batch already holds, every piece of every
// segment comes out, in order, and waiting never sits on pieces that were read already.
TEST(PacketDeviceIO, EveryPieceOfALargeSegmentComesOutWhateverTheBatchHolds) {
  struct Case {
    std::uint16_t mss;
    std::size_t packetsAhead;  // plain packets that wait before the segments
  };
  const Case cases[] = {{8, 0}, {8, 127}, {88, 64}, {536, 64}, {536, 127}, {1320, 100}};
  // The largest segment an IPv4 header can describe, without TCP options.
  constexpr std::size_t kPayload = 65535 - 40;
  constexpr std::uint32_t kFirstSeq = 1000;
  constexpr std::size_t kSegments = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE("MSS " + std::to_string(c.mss) + ", " + std::to_string(c.packetsAhead) +
                 " packets ahead");
    auto p = makePair(SOCK_SEQPACKET, 0, true);
    std::vector<core::Bytes> frames;
    const auto plain =
        test::udpPacket({10, 204, 0, 1}, 4000, {10, 204, 0, 2}, 5000, core::Bytes(20, 0x5a));
    for (std::size_t i = 0; i < c.packetsAhead; ++i) frames.push_back(framed({}, plain));
    core::Bytes want;
    for (std::size_t s = 0; s < kSegments; ++s) {
      const auto segment =
          test::tcpPacket(kFirstSeq + static_cast<std::uint32_t>(s * kPayload), kPayload, 0x18);
      want.insert(want.end(), segment.begin() + 40, segment.end());
      VirtioHeader h;
      h.flags = kVirtioNeedsCsum;
      h.gsoType = kGsoTcpV4;
      h.hdrLen = 40;
      h.gsoSize = c.mss;
      h.csumStart = 20;
      h.csumOffset = 16;
      frames.push_back(framed(h, segment));
    }
    // From a task of its own: all of it does not fit the socket pair's buffer at once.
    std::thread writer([&] {
      for (const auto& f : frames)
        if (::send(p.peer.get(), f.data(), f.size(), MSG_NOSIGNAL) < 0) return;
    });

    std::size_t plainSeen = 0;
    core::Bytes stream;
    std::uint32_t nextSeq = kFirstSeq;
    PacketBatch batch;
    bool broken = false;
    while (stream.size() < want.size() && !broken) {
      auto err = p.device->WaitReadable(core::Context().WithTimeout(5s));
      if (err) {
        ADD_FAILURE() << "nothing more to read after " << stream.size() << " of " << want.size()
                      << " bytes: " << err.text();
        broken = true;
        break;
      }
      if (err = p.device->ReadReady(batch); err) {
        ADD_FAILURE() << err.text();
        broken = true;
        break;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto packet = batch.packet(i);
        if (packet[9] == test::kProtoUDP) {
          EXPECT_TRUE(stream.empty()) << "a packet from before the segments comes after them";
          ++plainSeen;
          continue;
        }
        if (test::tcpSeqOf(packet) != nextSeq || packet.size() > 40u + c.mss) {
          ADD_FAILURE() << "piece of " << packet.size() << " bytes at sequence "
                        << test::tcpSeqOf(packet) << ", " << nextSeq << " expected";
          broken = true;
          break;
        }
        stream.insert(stream.end(), packet.begin() + 40, packet.end());
        nextSeq += static_cast<std::uint32_t>(packet.size() - 40);
      }
    }
    p.device->Close();
    writer.join();
    EXPECT_EQ(plainSeen, c.packetsAhead);
    EXPECT_TRUE(stream == want) << stream.size() << " of " << want.size() << " bytes";
  }
}

TEST(PacketDeviceIO, ShortWriteIsIncomplete) {
  // A stream pair with a small buffer accepts only part of a large write.
  auto p = makePair(SOCK_STREAM, 4096);
  auto err = writeOne(*p.device, core::Bytes(65535, 0x45));
  EXPECT_EQ(err.text(), "incomplete TAP write");
}

TEST(PacketDeviceIO, WriteStuckForThreeSecondsTimesOut) {
  auto p = makePair();
  // Fill the pair until the device side can take no more; the peer never reads.
  for (int i = 0; i < 100000; ++i) {
    auto err = writeOne(*p.device, core::Bytes(16384, 0x45));
    if (!err) continue;
    EXPECT_TRUE(core::is_deadline(err)) << err.text();
    EXPECT_EQ(err.text(), "context deadline exceeded");
    return;
  }
  FAIL() << "the socket pair never filled up";
}

}  // namespace
}  // namespace velmor::tunnel
