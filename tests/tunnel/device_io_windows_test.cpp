// The Windows packet device over a named pipe in message mode: like the TAP device file it keeps
// packet boundaries and takes overlapped reads, writes and their cancellation, so every behaviour
// that needs no TAP driver is pinned here under Wine. The test holds the pipe's other end with
// plain blocking calls.
#include "tunnel/persistent_device_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "core/win32.h"
#include "device_calls.h"

namespace velmor::tunnel {
namespace {

using namespace std::chrono_literals;
using test::readWaiting;
using test::writeOne;

// One mebibyte for each direction, far above the 65535-byte largest packet, so ordinary tests
// never block a write on a full pipe.
constexpr DWORD kLargeBuffer = 1 << 20;

struct Pair {
  std::unique_ptr<PersistentDevice> device;
  core::UniqueFd peer;  // the pipe's server end, blocking
  // The peer's descriptor is turned back into a HANDLE for the Win32 calls below.
  HANDLE peerHandle() const { return core::HandleFromFd(peer.get()); }
};

// The name is random and carries the process ID, so concurrent tests and runs do not collide. The
// pipe allows one instance, and UniqueFd takes ownership of both handles.
Pair makePair(DWORD bufferBytes = kLargeBuffer) {
  std::random_device random;
  const std::wstring name = L"\\\\.\\pipe\\velmor-tunnel-test-" + std::to_wstring(random()) + L"-" +
                            std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                     bufferBytes, bufferBytes, 0, nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
  // The client is opened for overlapped I/O, as the device expects of the TAP file.
  HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  // The client starts in byte read mode; message mode makes each read return exactly one whole
  // message.
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_TRUE(::SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
  auto device = PersistentDevice::Adopt(core::UniqueFd(core::FdFromHandle(client)));
  EXPECT_TRUE(device.ok());
  return {std::move(*device), core::UniqueFd(core::FdFromHandle(server))};
}

// A blocking write of one whole message from the server end; a short write fails the test.
void peerSend(const Pair& p, const core::Bytes& message) {
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(p.peerHandle(), message.data(), static_cast<DWORD>(message.size()),
                          &written, nullptr));
  ASSERT_EQ(written, message.size());
}

// One whole message from the device, waiting for it; its size, or -1 when the pipe ended.
long peerReceive(const Pair& p, core::Bytes* into = nullptr) {
  // 70000 bytes exceeds any valid packet, so one whole message always fits. ReadFile fails, giving
  // -1, once the device has closed its end.
  std::vector<std::uint8_t> buffer(70000);
  DWORD read = 0;
  if (!::ReadFile(p.peerHandle(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
    return -1;
  if (into) into->assign(buffer.begin(), buffer.begin() + read);
  return static_cast<long>(read);
}

// PeekNamedPipe reports waiting bytes without taking them; a failed call counts as no data.
bool peerHasData(const Pair& p) {
  DWORD available = 0;
  return ::PeekNamedPipe(p.peerHandle(), nullptr, 0, nullptr, &available, nullptr) && available > 0;
}

// Unlike the socket pair on Linux, each batch here holds one packet, even when two messages wait.
TEST(PacketDeviceIOWindows, CarriesWholePacketsBothWays) {
  auto p = makePair();
  ASSERT_FALSE(writeOne(*p.device, {0x45, 1, 2, 3, 4}));
  core::Bytes got;
  ASSERT_EQ(peerReceive(p, &got), 5);
  EXPECT_EQ(got, (core::Bytes{0x45, 1, 2, 3, 4}));

  peerSend(p, {0x45, 0, 0});
  peerSend(p, {0x45, 1});
  // One packet per batch, in order.
  auto first = readWaiting(*p.device, core::Context());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front(), (core::Bytes{0x45, 0, 0}));
  auto second = readWaiting(*p.device, core::Context());
  ASSERT_TRUE(second.ok()) << second.error().text();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front(), (core::Bytes{0x45, 1}));
}

TEST(PacketDeviceIOWindows, ChecksPacketSizesBeforeTouchingTheDevice) {
  auto p = makePair();
  struct Case {
    std::size_t size;
    bool refused;
  };
  // Sizes must lie between 1 and 65535 inclusive; a refused size must leave the pipe empty.
  const Case cases[] = {{0, true}, {65536, true}, {70000, true}, {1, false}, {65535, false}};
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_EQ(writeOne(*p.device, core::Bytes(c.size, 0x45)).text(), "invalid packet size")
          << c.size;
      EXPECT_FALSE(peerHasData(p)) << c.size;
      continue;
    }
    // The peer's read runs on its own thread before the write, so the write and the read can
    // proceed together.
    auto received = std::async(std::launch::async, [&] { return peerReceive(p); });
    auto err = writeOne(*p.device, core::Bytes(c.size, 0x45));
    EXPECT_FALSE(err) << c.size << ": " << err.text();
    EXPECT_EQ(received.get(), static_cast<long>(c.size));
  }
}

// A cancel from another thread after 200 ms must end the pending overlapped read with
// ErrCancelled, and the pipe must keep working afterwards.
TEST(PacketDeviceIOWindows, CancelledReadReturnsPromptly) {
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

  // The cancelled read took nothing: the next packet reaches the next read.
  peerSend(p, {0x45, 7});
  // The 5 s deadline keeps a lost packet from hanging the test.
  auto next = readWaiting(*p.device, core::Context().WithTimeout(5s));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->front(), (core::Bytes{0x45, 7}));
}

// A context already cancelled is refused before anything is read, so the message sent earlier is
// still there for the next read.
TEST(PacketDeviceIOWindows, EndedContextReadsNothing) {
  auto p = makePair();
  peerSend(p, {0x45});
  auto ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto r = readWaiting(*p.device, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(core::ErrCancelled()));
  auto next = readWaiting(*p.device, core::Context());
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(next->front().size(), 1u);
}

// Nothing is sent, so only the 150 ms deadline can end the wait, and it must be reported as a
// deadline.
TEST(PacketDeviceIOWindows, ReadHonoursADeadline) {
  auto p = makePair();
  auto r = readWaiting(*p.device, core::Context().WithTimeout(150ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is_deadline(r.error())) << r.error().text();
}

// A write issued while another thread waits in a read must not queue behind it. The read then gets
// the message sent afterwards, and the 10 s timeout bounds the reader if that message never
// arrives.
TEST(PacketDeviceIOWindows, WritesProceedWhileAReadIsPending) {
  auto p = makePair();
  core::Result<std::vector<core::Bytes>> r = core::Error::New("not run");
  std::thread reader([&] { r = readWaiting(*p.device, core::Context().WithTimeout(10s)); });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(writeOne(*p.device, {0x45, 0x0A}));
  core::Bytes got;
  ASSERT_EQ(peerReceive(p, &got), 2);
  EXPECT_EQ(got, (core::Bytes{0x45, 0x0A}));
  peerSend(p, {0x45, 0x0B});
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->front(), (core::Bytes{0x45, 0x0B}));
}

// Close from another thread wakes the waiting read with ErrClosed, and a second Close has no
// effect. Later writes and reads fail, and the peer's blocking ReadFile fails because the handle
// is closed.
TEST(PacketDeviceIOWindows, CloseWakesAPendingReadAndHappensOnce) {
  auto p = makePair();
  core::Result<std::vector<core::Bytes>> r = core::Error::New("not run");
  std::thread reader([&] { r = readWaiting(*p.device, core::Context()); });
  std::this_thread::sleep_for(100ms);
  p.device->Close();
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(core::ErrClosed())) << r.error().text();
  p.device->Close();  // harmless
  EXPECT_TRUE(writeOne(*p.device, {0x45}).is(core::ErrClosed()));
  EXPECT_FALSE(readWaiting(*p.device, core::Context()).ok());
  // The handle itself is closed: the peer sees the end.
  EXPECT_EQ(peerReceive(p), -1);
}

// With 4096-byte buffers and no reader, writes of 16384 bytes soon cannot complete. The first
// failure must be the write's deadline error, and the 1000 attempts bound the loop.
TEST(PacketDeviceIOWindows, WriteStuckForThreeSecondsTimesOut) {
  // A pipe with little room whose other end never reads.
  auto p = makePair(4096);
  for (int i = 0; i < 1000; ++i) {
    auto err = writeOne(*p.device, core::Bytes(16384, 0x45));
    if (!err) continue;
    EXPECT_TRUE(core::is_deadline(err)) << err.text();
    EXPECT_EQ(err.text(), "context deadline exceeded");
    return;
  }
  FAIL() << "the pipe never filled up";
}

}  // namespace
}  // namespace velmor::tunnel
