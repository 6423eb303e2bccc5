#include "tunnel/persistent_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "tunnel/offload.h"
#include "tunnel/rtnl_linux.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

Result<std::unique_ptr<PersistentDevice>> PersistentDevice::Adopt(core::UniqueFd fd, int linkIndex,
                                                                  bool offloads) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return Error::System("packet device non-blocking", errno);
  auto wake = core::Wake::Create();
  if (!wake) return Error::System("packet device eventfd", wake.error().code());
  auto carried = core::Wake::Create();
  if (!carried) return Error::System("packet device eventfd", carried.error().code());
  return std::unique_ptr<PersistentDevice>(new PersistentDevice(
      std::move(fd), std::move(*wake), std::move(*carried), linkIndex, offloads));
}

PersistentDevice::PersistentDevice(core::UniqueFd fd, core::Wake wake, core::Wake carried,
                                   int linkIndex, bool offloads)
    : fd_(std::move(fd)),
      wake_(std::move(wake)),
      carried_(std::move(carried)),
      linkIndex_(linkIndex),
      offloads_(offloads),
      frame_(kVirtioHeaderBytes + kMaxPacketBytes) {}

PersistentDevice::~PersistentDevice() { Close(); }

void PersistentDevice::Close() {
  std::call_once(closeOnce_, [this] {
    if (linkIndex_ > 0) {
      // Media down, as far as Linux has one: the link goes down so that the computer stops
      // routing into a device nobody reads. Its failure changes nothing about closing.
      if (auto rtnl = RtnlSocket::Open(kCloseLimit)) (void)rtnl->setLinkUp(linkIndex_, false);
    }
    closed_.store(true);
    wake_.Signal();
    std::unique_lock lock(io_);
    fd_.reset();
  });
}

Error PersistentDevice::waitReady(const core::Context& ctx, short events, int alsoReadable) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (closed_.load()) return core::ErrClosed();
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    // poll passes over a negative descriptor.
    pollfd fds[3] = {{fd_.get(), events, 0}, {wake_.fd(), POLLIN, 0}, {alsoReadable, POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>(slice.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("poll packet device", errno);
    }
    if (fds[1].revents != 0) return core::ErrClosed();
    // Errors and hang-ups are left for the read or write to report.
    if (fds[0].revents != 0 || fds[2].revents != 0) return {};
  }
}

Result<std::size_t> PersistentDevice::readFrame() {
  for (;;) {
    ssize_t n = ::read(fd_.get(), frame_.data(), frame_.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return Error::System("read packet device", errno);
  }
}

Error PersistentDevice::WaitReadable(const core::Context& ctx) {
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  // carried_ too: another task's read may leave pieces behind while this one waits.
  return waitReady(ctx, POLLIN, carried_.fd());
}

Error PersistentDevice::ReadReady(PacketBatch& out) {
  std::lock_guard readLock(readMu_);
  out.clear();
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  // What the last batch had no room for goes first; frame_ is read into again only once all of
  // it is out, and a frame cut short fills the batch, so the loop ends with it.
  (void)splitter_.fill(out);
  signalCarried();
  while (!out.full()) {
    auto n = readFrame();
    if (!n) return n.error();
    if (*n == 0) break;
    std::span<std::uint8_t> frame(frame_.data(), *n);
    if (!offloads_) {
      (void)out.push(frame);
      continue;
    }
    if (*n < kVirtioHeaderBytes) continue;
    splitter_.start(readVirtioHeader(frame), frame.subspan(kVirtioHeaderBytes));
    (void)splitter_.fill(out);
  }
  signalCarried();
  return {};
}

void PersistentDevice::signalCarried() {
  if (splitter_.pending() == carriedSignalled_) return;
  if (splitter_.pending())
    carried_.Signal();
  else
    carried_.Clear();
  carriedSignalled_ = splitter_.pending();
}

Error PersistentDevice::writeOne(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacketBytes) return Error::New("invalid packet size");
  std::uint8_t header[kVirtioHeaderBytes] = {};
  iovec pieces[2] = {{header, sizeof header},
                     {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  if (!offloads_) return writePieces(&pieces[1], 1, packet.size());
  return writePieces(pieces, 2, sizeof header + packet.size());
}

Error PersistentDevice::WritePackets(std::span<const std::span<std::uint8_t>> packets) {
  if (!offloads_) {
    for (const auto& p : packets)
      if (auto err = writeOne(p)) return err;
    return {};
  }
  for (const auto& run : planCoalescing(packets)) {
    if (run.count == 1) {
      if (auto err = writeOne(packets[run.first])) return err;
      continue;
    }
    const auto members = packets.subspan(run.first, run.count);
    const VirtioHeader h = prepareCoalesced(members);
    std::uint8_t header[kVirtioHeaderBytes];
    writeVirtioHeader(h, header);
    const std::size_t headers = h.hdrLen;
    iovec pieces[1 + kMaxCoalescedSegments];
    pieces[0] = {header, sizeof header};
    std::size_t total = sizeof header;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::size_t skip = i == 0 ? 0 : headers;
      pieces[1 + i] = {members[i].data() + skip, members[i].size() - skip};
      total += members[i].size() - skip;
    }
    if (auto err = writePieces(pieces, static_cast<int>(1 + members.size()), total)) return err;
  }
  return {};
}

Error PersistentDevice::writePieces(const iovec* pieces, int count, std::size_t total) {
  std::shared_lock lock(io_);
  if (closed_.load()) return core::ErrClosed();
  // The write's own limit, independent of any caller; built only when the device pushes back,
  // since a TUN write normally completes at once.
  std::optional<core::Context> limit;
  for (;;) {
    ssize_t n = ::writev(fd_.get(), pieces, count);
    if (n >= 0) {
      // The text is the one callers have always been given for this, though the adapter is a
      // TUN interface.
      if (static_cast<std::size_t>(n) < total) return Error::New("incomplete TAP write");
      return {};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::System("write packet device", errno);
    if (!limit) limit = core::Context().WithTimeout(kWriteLimit);
    if (auto err = waitReady(*limit, POLLOUT)) return err;
  }
}

}  // namespace velmor::tunnel
