#include "tunnel/persistent_device_windows.h"

#include <algorithm>
#include <vector>

#include "core/win32.h"
#include "tunnel/tap_control_windows.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

// An unnamed manual-reset event, not signalled, closed by its owner.
Result<core::UniqueFd> newEvent() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return core::LastWindowsError("create event");
  return core::UniqueFd(core::FdFromHandle(event));
}

// How long the next wait on an event may last: a slice, or less when ctx ends sooner.
DWORD sliceMs(const core::Context& ctx) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(PersistentDevice::kWaitSlice);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Clock::now());
    slice = std::clamp(left, std::chrono::milliseconds(1), slice);
  }
  return static_cast<DWORD>(slice.count());
}

// Cancels the operation of ov and waits until the driver has let go of its buffer.
void cancelAndAwait(HANDLE h, OVERLAPPED& ov, DWORD& count) {
  ::CancelIoEx(h, &ov);
  if (!::GetOverlappedResult(h, &ov, &count, TRUE)) count = 0;
}

// The overlapped-I/O routine of every write and control request: start the operation with an
// event of its own and wait for it in slices, cancelling it when ctx ends. start(ov, count) is
// ReadFile, WriteFile or DeviceIoControl with that record; the buffer it names must outlive
// this call, which never returns while the operation may still touch it.
template <class Start>
Result<DWORD> overlapped(HANDLE h, const core::Context& ctx, const char* what, Start start) {
  if (ctx.Done()) return ctx.Err();
  auto event = newEvent();
  if (!event) return event.error();
  OVERLAPPED ov{};
  ov.hEvent = core::HandleFromFd(event->get());
  DWORD count = 0;
  if (start(&ov, &count)) {
    if (!::GetOverlappedResult(h, &ov, &count, FALSE)) return core::LastWindowsError(what);
    return count;
  }
  if (DWORD e = ::GetLastError(); e != ERROR_IO_PENDING) return core::WindowsError(what, e);
  for (;;) {
    if (ctx.Done()) {
      cancelAndAwait(h, ov, count);
      return ctx.Err();
    }
    DWORD w = ::WaitForSingleObject(ov.hEvent, sliceMs(ctx));
    if (w == WAIT_TIMEOUT) continue;
    if (w != WAIT_OBJECT_0) {
      Error err = core::LastWindowsError("wait for TAP adapter");
      cancelAndAwait(h, ov, count);
      return err;
    }
    if (!::GetOverlappedResult(h, &ov, &count, FALSE)) return core::LastWindowsError(what);
    return count;
  }
}

}  // namespace

// The read outlives one WaitReadable call only as a completed packet: a pending read is always
// either completed or cancelled and awaited before the call that started it returns.
struct PersistentDevice::ReadState {
  enum class Phase { idle, pending, ready };

  std::mutex mu;  // everything below
  core::UniqueFd event;
  OVERLAPPED ov{};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxPacketBytes);
  Phase phase = Phase::idle;
  DWORD length = 0;

  // With mu held and phase idle: one overlapped read into buffer.
  Error start(HANDLE h) {
    ::ResetEvent(core::HandleFromFd(event.get()));
    ov = OVERLAPPED{};
    ov.hEvent = core::HandleFromFd(event.get());
    DWORD count = 0;
    if (::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &count, &ov)) {
      phase = Phase::pending;
      return finish(h);
    }
    DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) return core::WindowsError("read TAP adapter", e);
    phase = Phase::pending;
    return {};
  }

  // With mu held and phase pending: takes the result when the read has completed.
  Error finish(HANDLE h) {
    DWORD count = 0;
    if (!::GetOverlappedResult(h, &ov, &count, FALSE)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_IO_INCOMPLETE) return {};
      phase = Phase::idle;
      return core::WindowsError("read TAP adapter", e);
    }
    // An empty read carries no packet; the next wait starts another.
    phase = count > 0 ? Phase::ready : Phase::idle;
    length = count;
    return {};
  }

  // With mu held and phase pending: cancelled and awaited; a packet that arrived meanwhile is
  // kept for the next ReadReady.
  void cancel(HANDLE h) {
    DWORD count = 0;
    cancelAndAwait(h, ov, count);
    phase = count > 0 ? Phase::ready : Phase::idle;
    length = count;
  }
};

Result<std::unique_ptr<PersistentDevice>> PersistentDevice::Adopt(core::UniqueFd handle) {
  auto read = std::make_unique<ReadState>();
  auto event = newEvent();
  if (!event) return event.error();
  read->event = std::move(*event);
  return std::unique_ptr<PersistentDevice>(
      new PersistentDevice(std::move(handle), std::move(read)));
}

PersistentDevice::PersistentDevice(core::UniqueFd handle, std::unique_ptr<ReadState> read)
    : handle_(std::move(handle)), read_(std::move(read)) {}

PersistentDevice::~PersistentDevice() { Close(); }

void PersistentDevice::Close() {
  std::call_once(closeOnce_, [this] {
    auto down = mediaStatusBuffer(false);
    (void)Control(core::Context().WithTimeout(kCloseLimit), kTapSetMediaStatus, down);
    closed_.store(true);
    // Every operation of every task on the handle ends now; each waiter sees closed_.
    ::CancelIoEx(core::HandleFromFd(handle_.get()), nullptr);
    std::unique_lock lock(io_);
    {
      std::lock_guard readLock(read_->mu);
      if (read_->phase == ReadState::Phase::pending)
        read_->cancel(core::HandleFromFd(handle_.get()));
    }
    handle_.reset();
  });
}

Error PersistentDevice::WaitReadable(const core::Context& ctx) {
  std::shared_lock lock(io_);
  const HANDLE h = core::HandleFromFd(handle_.get());
  auto& r = *read_;
  for (;;) {
    if (ctx.Done() || closed_.load()) {
      std::lock_guard readLock(r.mu);
      if (r.phase == ReadState::Phase::pending) r.cancel(h);
      return closed_.load() ? core::ErrClosed() : ctx.Err();
    }
    {
      std::lock_guard readLock(r.mu);
      if (r.phase == ReadState::Phase::idle) {
        if (auto err = r.start(h)) return closed_.load() ? core::ErrClosed() : err;
      }
      if (r.phase == ReadState::Phase::ready) return {};
    }
    // The event is closed only by Close, after this call has returned (io_).
    DWORD w = ::WaitForSingleObject(core::HandleFromFd(r.event.get()), sliceMs(ctx));
    if (w == WAIT_TIMEOUT) continue;
    const DWORD waitError = ::GetLastError();  // before the lock, which may change it
    std::lock_guard readLock(r.mu);
    if (w != WAIT_OBJECT_0) {
      Error err = core::WindowsError("wait for TAP adapter", waitError);
      if (r.phase == ReadState::Phase::pending) r.cancel(h);
      return err;
    }
    if (r.phase != ReadState::Phase::pending) continue;  // another task took it
    if (auto err = r.finish(h)) return closed_.load() ? core::ErrClosed() : err;
  }
}

Error PersistentDevice::ReadReady(PacketBatch& out) {
  out.clear();
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  auto& r = *read_;
  std::lock_guard readLock(r.mu);
  if (r.phase == ReadState::Phase::pending) {
    if (auto err = r.finish(core::HandleFromFd(handle_.get()))) return err;
  }
  if (r.phase != ReadState::Phase::ready) return {};
  // A packet larger than a batch slot is dropped; the adapter's MTU keeps packets well below.
  (void)out.push(std::span<const std::uint8_t>(r.buffer.data(), r.length));
  r.phase = ReadState::Phase::idle;
  return {};
}

Error PersistentDevice::WritePackets(std::span<const std::span<std::uint8_t>> packets) {
  for (const auto& p : packets)
    if (auto err = writeOne(p)) return err;
  return {};
}

Error PersistentDevice::writeOne(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacketBytes) return Error::New("invalid packet size");
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  const HANDLE h = core::HandleFromFd(handle_.get());
  // The write's own limit, independent of any caller.
  auto written = overlapped(h, core::Context().WithTimeout(kWriteLimit), "write TAP adapter",
                            [&](OVERLAPPED* ov, DWORD* count) {
                              return ::WriteFile(h, packet.data(),
                                                 static_cast<DWORD>(packet.size()), count, ov);
                            });
  if (!written) return closed_.load() ? core::ErrClosed() : written.error();
  if (*written < packet.size()) return Error::New("incomplete TAP write");
  return {};
}

Result<std::size_t> PersistentDevice::Control(const core::Context& ctx, std::uint32_t code,
                                              std::span<std::uint8_t> buffer) {
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  const HANDLE h = core::HandleFromFd(handle_.get());
  const DWORD size = static_cast<DWORD>(buffer.size());
  auto answered = overlapped(h, ctx, "TAP control request", [&](OVERLAPPED* ov, DWORD* count) {
    return ::DeviceIoControl(h, code, buffer.data(), size, buffer.data(), size, count, ov);
  });
  if (!answered) return answered.error();
  return static_cast<std::size_t>(*answered);
}

}  // namespace velmor::tunnel
