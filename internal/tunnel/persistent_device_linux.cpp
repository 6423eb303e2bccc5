#include "tunnel/persistent_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "tunnel/rtnl_linux.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

Result<std::unique_ptr<PersistentDevice>> PersistentDevice::Adopt(core::UniqueFd fd,
                                                                  int linkIndex) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return Error::System("packet device non-blocking", errno);
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::System("packet device eventfd", errno);
  return std::unique_ptr<PersistentDevice>(
      new PersistentDevice(std::move(fd), std::move(wake), linkIndex));
}

PersistentDevice::PersistentDevice(core::UniqueFd fd, core::UniqueFd wake, int linkIndex)
    : fd_(std::move(fd)), wake_(std::move(wake)), linkIndex_(linkIndex) {}

PersistentDevice::~PersistentDevice() { Close(); }

void PersistentDevice::Close() {
  std::call_once(closeOnce_, [this] {
    if (linkIndex_ > 0) {
      // Media down, as far as Linux has one: the link goes down so that the computer stops
      // routing into a device nobody reads. Its failure changes nothing about closing.
      if (auto rtnl = rtnlSocket::Open(kCloseLimit)) (void)rtnl->setLinkUp(linkIndex_, false);
    }
    closed_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    std::unique_lock lock(io_);
    fd_.reset();
  });
}

Error PersistentDevice::waitReady(const core::Context& ctx, short events) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (closed_.load()) return core::ErrClosed();
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(slice.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("poll packet device", errno);
    }
    if (fds[1].revents != 0) return core::ErrClosed();
    // Errors and hang-ups are left for the read or write to report.
    if (fds[0].revents != 0) return {};
  }
}

Result<core::Bytes> PersistentDevice::Read(const core::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  core::Bytes packet(kMaxPacketBytes);
  for (;;) {
    ssize_t n = ::read(fd_.get(), packet.data(), packet.size());
    if (n >= 0) {
      packet.resize(static_cast<std::size_t>(n));
      return packet;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::System("read packet device", errno);
    if (auto err = waitReady(ctx, POLLIN)) return err;
  }
}

Error PersistentDevice::Write(core::ByteView packet) {
  if (packet.empty() || packet.size() > kMaxPacketBytes) return Error::New("invalid packet size");
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  // The write's own limit, independent of any caller; built only when the device pushes back,
  // since a TUN write normally completes at once.
  std::optional<core::Context> limit;
  for (;;) {
    ssize_t n = ::write(fd_.get(), packet.data(), packet.size());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < packet.size()) return Error::New("incomplete TAP write");
      return {};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::System("write packet device", errno);
    if (!limit) limit = core::Context().WithTimeout(kWriteLimit);
    if (auto err = waitReady(*limit, POLLOUT)) return err;
  }
}

}  // namespace velmor::tunnel
