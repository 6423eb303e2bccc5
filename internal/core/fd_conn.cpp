#include "core/fd_conn.h"

#include <algorithm>
#include <cerrno>

#include "core/net.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"

namespace velmor::core {
namespace {

// Longest single poll: bounds how late a deadline moved by another thread is noticed.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

std::string peer_text(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

Result<std::unique_ptr<FdConn>> FdConn::Adopt(UniqueFd fd) {
  if (auto e = SetNonBlocking(fd.get())) return e;
  auto wake = Wake::Create();
  if (!wake) return wake.error();
  return std::unique_ptr<FdConn>(new FdConn(std::move(fd), std::move(*wake)));
}

FdConn::FdConn(UniqueFd fd, Wake wake) : fd_(std::move(fd)), wake_(std::move(wake)) {
  local_ = peer_text(fd_.get(), true);
  remote_ = peer_text(fd_.get(), false);
}

FdConn::~FdConn() = default;

Error FdConn::wait(short events, const std::atomic<Clock::rep>& deadline) {
  for (;;) {
    if (closed_) return ErrClosed();
    auto d = deadline.load();
    auto slice = kPollSlice;
    if (d != 0) {
      auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
      if (left <= Clock::duration::zero()) return ErrDeadlineExceeded();
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    pollfd fds[2] = {PollFd(fd_.get(), events), PollFd(wake_.fd(), POLLIN)};
    int rc = ::poll(fds, 2, static_cast<int>(slice.count()));
    if (rc < 0 && errno != EINTR) return Error::System("poll", errno);
    if (rc > 0 && fds[1].revents) return ErrClosed();
    if (rc > 0 && fds[0].revents) return {};
  }
}

Result<std::size_t> FdConn::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (closed_) return ErrClosed();
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return ErrEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::System("read", errno);
    if (auto e = wait(POLLIN, read_deadline_)) return e;
  }
}

Result<std::size_t> FdConn::Write(ByteView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return ErrClosed();
    long n = SendStream(fd_.get(), buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      room_ -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::System("write", errno);
    if (auto e = wait(POLLOUT, write_deadline_)) return e;
  }
  return done;
}

// Asking the kernel costs two system calls, so the answer is kept as a budget that writes use
// up: only when it runs out is the kernel asked again. The budget is half the send buffer (the
// other half is the kernel's own overhead) less what is queued and not yet acknowledged, so a
// write within it never waits, and a peer that stopped reading shows as no room at once.
bool FdConn::HasRoomToWrite(std::size_t bytes) {
  const long wanted = static_cast<long>(bytes);
  if (room_.load() >= wanted) return true;
  auto queued = UnsentBytes(fd_.get());
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  if (!queued || ::getsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) {
    pollfd p = PollFd(fd_.get(), POLLOUT);
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
  }
  room_ = std::max<long>(0, sndbuf / 2 - *queued);
  return room_.load() >= wanted;
}

Error FdConn::Close() {
  if (closed_.exchange(true)) return ErrClosed();
  wake_.Signal();
  // The descriptor itself stays open until destruction, so a racing call never touches a
  // number the process has reused; shutdown ends the stream for the peer now.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

Error FdConn::SetReadDeadline(Clock::time_point t) {
  read_deadline_ = t.time_since_epoch().count();
  return {};
}

Error FdConn::SetWriteDeadline(Clock::time_point t) {
  write_deadline_ = t.time_since_epoch().count();
  return {};
}

std::string FdConn::LocalAddress() const { return local_; }
std::string FdConn::RemoteAddress() const { return remote_; }

}  // namespace velmor::core
