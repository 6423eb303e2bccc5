// The in-memory adapter: the engine's end behaves as the real adapter's, and the computer's end
// sees exactly what the engine wrote.
#include "tunnel/memory_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device_calls.h"

namespace velmor::tunnel {
namespace {

using namespace std::chrono_literals;
using test::readWaiting;
using test::writeOne;

// Packets written by the engine come out of Receive one per call. Packets pushed with Send queue
// up, and one waiting read may hand back several of them in the order they were sent.
TEST(MemoryDevice, CarriesWholePacketsBothWays) {
  MemoryDevice device;
  ASSERT_FALSE(writeOne(device, {0x45, 1, 2, 3, 4}));
  auto handed = device.Receive(core::Context());
  ASSERT_TRUE(handed.ok()) << handed.error().text();
  EXPECT_EQ(*handed, (core::Bytes{0x45, 1, 2, 3, 4}));

  ASSERT_TRUE(device.Send(core::Bytes{0x45, 0, 0}));
  ASSERT_TRUE(device.Send(core::Bytes{0x45, 1}));
  // Both sends finish before this read, so one readWaiting call returns them together as a batch
  // of two.
  auto read = readWaiting(device, core::Context());
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], (core::Bytes{0x45, 0, 0}));
  EXPECT_EQ((*read)[1], (core::Bytes{0x45, 1}));
}

TEST(MemoryDevice, ChecksPacketSizesBeforeTakingAny) {
  struct Case {
    std::size_t size;
    bool refused;
  };
  // The cases sit on both sides of each limit. 0 and 65536 are refused while 1 and 65535 pass, so
  // accepted sizes run from 1 to 65535 bytes inclusive.
  const Case cases[] = {{0, true}, {65536, true}, {1, false}, {65535, false}};
  for (const auto& c : cases) {
    MemoryDevice device;
    auto err = writeOne(device, core::Bytes(c.size, 0x45));
    if (c.refused) {
      EXPECT_EQ(err.text(), "invalid packet size") << c.size;
      // A refused write must leave nothing queued, so Receive with a 50 ms deadline finds nothing
      // and fails.
      EXPECT_FALSE(device.Receive(core::Context().WithTimeout(50ms)).ok()) << c.size;
      continue;
    }
    EXPECT_FALSE(err) << c.size << ": " << err.text();
    auto handed = device.Receive(core::Context());
    ASSERT_TRUE(handed.ok()) << c.size;
    EXPECT_EQ(handed->size(), c.size);
  }
}

TEST(MemoryDevice, CancelledWaitsReturnAndEndedContextsTakeNothing) {
  MemoryDevice device;
  auto ctx = core::Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // Nothing is queued, so the read blocks until the other thread cancels ctx after about 100 ms.
  // It must then return the cancellation instead of hanging.
  auto r = readWaiting(device, ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(core::ErrCancelled())) << r.error().text();

  // A packet that waits stays there for the next read.
  ASSERT_TRUE(device.Send(core::Bytes{0x45}));
  // ctx is already cancelled, so WaitReadable reports cancellation even with a packet waiting. The
  // packet stays queued for the next read, which uses a fresh context.
  EXPECT_TRUE(device.WaitReadable(ctx).is(core::ErrCancelled()));
  auto next = readWaiting(device, core::Context());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->size(), 1u);

  // The engine wrote nothing, so Receive waits out its 50 ms and reports a deadline error rather
  // than cancellation.
  auto late = device.Receive(core::Context().WithTimeout(50ms));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(core::is_deadline(late.error())) << late.error().text();
}

TEST(MemoryDevice, CloseWakesBothEndsAndHappensOnce) {
  MemoryDevice device;
  // Both results start as an error that matches neither check below, so a thread that never stored
  // its result fails them.
  core::Result<std::vector<core::Bytes>> read = core::Error::New("not run");
  core::Result<core::Bytes> received = core::Error::New("not run");
  std::thread reader([&] { read = readWaiting(device, core::Context()); });
  std::thread computer([&] { received = device.Receive(core::Context()); });
  std::this_thread::sleep_for(100ms);
  // Close runs while both threads are blocked on opposite ends, and it must wake each of them with
  // the closed error.
  device.Close();
  reader.join();
  computer.join();
  EXPECT_TRUE(read.error().is(core::ErrClosed())) << read.error().text();
  EXPECT_TRUE(received.error().is(core::ErrClosed())) << received.error().text();
  device.Close();  // harmless
  EXPECT_TRUE(device.Closed());
  // Once closed, the engine's write reports the closed error and Send just returns false.
  EXPECT_TRUE(writeOne(device, {0x45}).is(core::ErrClosed()));
  EXPECT_FALSE(device.Send(core::Bytes{0x45}));
}

TEST(MemoryDevice, AFullQueueDropsWhatComesOnTop) {
  MemoryDevice device;
  // This fills the queue to exactly its capacity. Each packet carries its index in byte 1, so the
  // order can be checked when reading back.
  for (std::size_t i = 0; i < MemoryDevice::kQueuePackets; ++i)
    ASSERT_TRUE(device.Send(core::Bytes{0x45, static_cast<std::uint8_t>(i)}));
  // The packet beyond capacity is the one dropped; the oldest is kept.
  EXPECT_FALSE(device.Send(core::Bytes{0x45, 0xFF}));
  std::size_t taken = 0;
  // Reads may return batches of any size, so the loop counts packets, not reads. The first packet
  // of each batch must carry the count taken so far, which shows nothing queued was lost or
  // reordered.
  while (taken < MemoryDevice::kQueuePackets) {
    auto read = readWaiting(device, core::Context().WithTimeout(1s));
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->front()[1], static_cast<std::uint8_t>(taken));
    taken += read->size();
  }
  EXPECT_EQ(taken, MemoryDevice::kQueuePackets);
}

}  // namespace
}  // namespace velmor::tunnel
