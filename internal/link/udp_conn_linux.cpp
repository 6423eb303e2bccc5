/*
 * The Linux UDP PacketConn. It shares the nonblocking read and write loops of the generic socket
 * and adds two kernel features: batch sends that hand a run of equal-sized datagrams to one
 * sendmsg with a UDP_SEGMENT size, and joined reads that turn on UDP_GRO and report the segment
 * size the kernel used. WriteBatchTo cuts the batch into runs with segmentRun and sends each run
 * of two or more with writeSegmented. It falls back to WriteTo one datagram at a time for single
 * datagrams or when segmentation is off; an EIO turns segmentation off for the rest of the
 * socket's life. ReadJoined enables GRO on its first call and defers to PacketConn's ReadJoined if
 * the option is refused.
 */
#include <netinet/udp.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/net.h"
#include "link/udp_conn.h"

namespace velmor::link {
namespace {

class UdpConn final : public SocketPacketConn {
 public:
  // Reads back the kernel-chosen address, so a bind to port 0 reports its real port.
  UdpConn(core::UniqueFd fd, core::Wake wake) : SocketPacketConn(std::move(fd), std::move(wake)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    local_ = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }

  core::Result<std::optional<std::size_t>> TryReadFrom(std::span<std::uint8_t> buf,
                                                       UdpAddr& from) override {
    if (closed()) return core::ErrClosed();
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // MSG_TRUNC makes recvfrom return the true datagram length. That is what lets the oversize
      // check below see a datagram that did not fit.
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        // A datagram longer than the caller's buffer is dropped, not cut short.
        if (static_cast<std::size_t>(n) > buf.size()) continue;
        from = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        return std::optional<std::size_t>(static_cast<std::size_t>(n));
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      // An ICMP error queued by an earlier send; the next datagram may be fine.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return core::Error::System("read udp", errno);
    }
  }

  core::Result<std::size_t> WriteTo(core::ByteView payload, const UdpAddr& to) override {
    for (;;) {
      if (closed()) return core::ErrClosed();
      ssize_t n = ::sendto(fd_.get(), payload.data(), payload.size(), 0, to.sa(), to.len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return core::Error::System("write udp " + to.String(), errno);
      // The send buffer is full. The loop waits for POLLOUT and then retries the same datagram
      // whole.
      if (auto e = wait(POLLOUT, false)) return e;
    }
  }

  UdpAddr LocalAddr() const override { return local_; }

  // One sendmsg per run of equal-sized datagrams (the last may be shorter), which the kernel
  // cuts itself; datagram by datagram where it cannot.
  core::Error WriteBatchTo(std::span<const core::ByteView> datagrams, const UdpAddr& to) override {
    while (!datagrams.empty()) {
      // The run always has at least one datagram, so every pass of the loop makes progress.
      const std::size_t n = segmentRun(datagrams);
      // A run of one gains nothing from segmentation and goes straight to WriteTo.
      if (n > 1 && segmentation_.load()) {
        auto err = writeSegmented(datagrams.first(n), to);
        if (!err) {
          datagrams = datagrams.subspan(n);
          continue;
        }
        // EIO: this route cannot segment (no checksum offload); never ask again.
        if (!err.has_code(EIO)) return err;
        // After this, the run's first datagram is sent by the WriteTo below, and later runs go one
        // by one. Datagrams already sent before an error are not reported to the caller.
        segmentation_ = false;
      }
      auto written = WriteTo(datagrams.front(), to);
      if (!written) return written.error();
      datagrams = datagrams.subspan(1);
    }
    return {};
  }

  // Returns the byte count of possibly several joined datagrams and sets segment to their common
  // size. For example, three 1200-byte datagrams joined together give 3600 with segment 1200; the
  // last piece may be shorter.
  core::Result<std::size_t> ReadJoined(std::span<std::uint8_t> buf, UdpAddr& from,
                                       std::size_t& segment) override {
    if (!groAsked_) {
      // Asked only here: a socket that joins datagrams must be read with their size, which
      // ReadFrom never learns.
      const int one = 1;
      groAsked_ = true;
      // If the kernel refuses UDP_GRO, groOn_ stays false and every later call uses the base
      // class's one-datagram reads.
      groOn_ = ::setsockopt(fd_.get(), IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
    }
    if (!groOn_) return PacketConn::ReadJoined(buf, from, segment);
    for (;;) {
      if (closed()) return core::ErrClosed();
      sockaddr_storage ss{};
      iovec iov{buf.data(), buf.size()};
      // Room for exactly one control message carrying an int, which is the GRO segment size.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
      if (n >= 0) {
        // The kernel sets MSG_TRUNC when the datagram or joined group did not fit in buf. Such
        // data is dropped whole and the next one is read.
        if (msg.msg_flags & MSG_TRUNC) continue;
        from = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
        // When there is no GRO control message, the data is one unjoined datagram, so its own
        // length is the segment size.
        segment = static_cast<std::size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        return static_cast<std::size_t>(n);
      }
      // EINTR and ICMP errors left by earlier sends are skipped, as in TryReadFrom. Only other
      // errors end the read.
      if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Error::System("read udp", errno);
      if (auto e = wait(POLLIN, true)) return e;
    }
  }

 private:
  // The kernel takes at most this many segments, and this many bytes, in one send.
  static constexpr std::size_t kMaxSegments = 64;
  // This bound also keeps every run's segment size within the uint16 that UDP_SEGMENT carries.
  static constexpr std::size_t kMaxSegmentedBytes = 65000;

  // How many leading datagrams go out as one segmented send: all of the first one's size, the
  // last of them possibly shorter.
  static std::size_t segmentRun(std::span<const core::ByteView> d) {
    // Every later datagram in the run must be no larger than this first one.
    const std::size_t size = d.front().size();
    std::size_t n = 0, total = 0;
    // Trace for sizes 1200, 1200, 1200, 800, 1200: the first four are taken and the loop stops
    // after 800, giving 4. For 1200 then 1300, the second is too big, giving 1. A run of 1200-byte
    // datagrams stops at 54, because a 55th would bring the total to 66000.
    while (n < d.size() && n < kMaxSegments && total + d[n].size() <= kMaxSegmentedBytes &&
           d[n].size() <= size) {
      total += d[n].size();
      ++n;
      // A shorter datagram can only end a run, since the kernel cuts the buffer at the first
      // datagram's size.
      if (d[n - 1].size() < size) break;
    }
    // A first datagram over kMaxSegmentedBytes leaves n at 0. It is still returned as a run of
    // one, so WriteTo sends it alone.
    return std::max<std::size_t>(n, 1);
  }

  core::Error writeSegmented(std::span<const core::ByteView> d, const UdpAddr& to) {
    // This array is sized for segmentRun's cap of 64. A longer span would overrun it.
    iovec iov[kMaxSegments];
    std::size_t total = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      iov[i] = {const_cast<std::uint8_t*>(d[i].data()), d[i].size()};
      total += d[i].size();
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.sa());
    msg.msg_namelen = to.len;
    msg.msg_iov = iov;
    msg.msg_iovlen = d.size();
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel cuts the gathered bytes at this size. The narrowing cannot lose bits, because the
    // run total is at most 65000.
    const auto size = static_cast<std::uint16_t>(d.front().size());
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    for (;;) {
      if (closed()) return core::ErrClosed();
      ssize_t n = ::sendmsg(fd_.get(), &msg, 0);
      // sendmsg sends all of the run or nothing. A smaller count than the sum of the parts is
      // reported as ErrShortWrite rather than retried.
      if (n >= 0)
        return static_cast<std::size_t>(n) == total ? core::Error() : core::ErrShortWrite();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return core::Error::System("write udp " + to.String(), errno);
      if (auto e = wait(POLLOUT, false)) return e;
    }
  }

  UdpAddr local_;
  // This flag is atomic so that concurrent WriteBatchTo calls can read and clear it. It starts
  // true, and only an EIO clears it.
  std::atomic<bool> segmentation_{true};
  bool groAsked_ = false;  // the one reading task's own
  bool groOn_ = false;
};

}  // namespace

// Builds the Linux socket: parses host and port, binds nonblocking, and pairs the socket with a
// Wake. An empty host binds 0.0.0.0.
core::Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view address) {
  auto hp = core::SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = core::ParsePort(hp->port);
  if (!port) return port.error();
  auto local = UdpAddr::Parse(hp->host.empty() ? "0.0.0.0" : hp->host, *port);
  if (!local) return local.error();
  core::UniqueFd fd(::socket(local->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return core::Error::System("socket", errno);
  if (::bind(fd.get(), local->sa(), local->len) != 0)
    return core::Error::System("listen udp " + std::string(address), errno);
  // If this fails, the bound fd is closed by its UniqueFd when the function returns.
  auto wake = core::Wake::Create();
  if (!wake) return wake.error();
  return std::unique_ptr<PacketConn>(new UdpConn(std::move(fd), std::move(*wake)));
}

}  // namespace velmor::link
