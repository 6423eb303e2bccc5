/*
 * Joins a MemoryDevice to a loopback UDP socket. openMemoryLink checks both addresses, binds the
 * socket to Listen and hands it with Peer to MemoryLinkDevice. Its constructor starts a receiver
 * task, which moves datagrams from Peer into the device, and a forwarder task, which sends the
 * device's packets out to Peer. The engine's calls go straight to the inner MemoryDevice. Close
 * cancels stop_, closes the device, waits for both tasks and only then releases the socket, so
 * neither task touches a closed descriptor.
 */
#include "tunnel/memory_link.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/net.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "core/task_group.h"
#include "core/unique_fd.h"
#include "tunnel/memory_device.h"

namespace velmor::tunnel {

using core::Error;

namespace {

constexpr int kPollSliceMs = 100;

core::Result<sockaddr_in> loopbackAddress(const std::string& text) {
  auto hp = core::SplitHostPort(text);
  if (!hp) return Error::New("invalid memory link");
  auto ip = core::ParseIPv4OrMapped(hp->host);
  auto port = core::ParsePort(hp->port);
  if (!ip || (*ip)[0] != 127 || !port || *port == 0) return Error::New("invalid memory link");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  std::memcpy(&sa.sin_addr, ip->data(), 4);
  return sa;
}

// The family is not compared here; the receiver checks it separately before calling this.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && std::memcmp(&a.sin_addr, &b.sin_addr, 4) == 0;
}

// The device and the two tasks around it: receiver (socket to device) and forwarder (device to
// socket). Both stop when the context ends or the device closes.
class MemoryLinkDevice final : public PacketDevice {
 public:
  MemoryLinkDevice(core::UniqueFd socket, sockaddr_in peer)
      : socket_(std::move(socket)), peer_(peer), stop_(core::Context().WithCancel()) {
    // Members are built in declaration order, so device_, socket_, peer_ and stop_ already exist
    // when the tasks start.
    tasks_.Go([this] { receiver(); });
    tasks_.Go([this] { forwarder(); });
  }
  ~MemoryLinkDevice() override { Close(); }

  void Close() override {
    // call_once turns the destructor's Close after an explicit Close into nothing. The socket is
    // reset last because the receiver may still be in poll or recvfrom on it until tasks_.Wait
    // returns.
    std::call_once(closeOnce_, [this] {
      stop_.Cancel();
      device_.Close();
      tasks_.Wait();
      socket_.reset();
    });
  }
  Error WaitReadable(const core::Context& ctx) override { return device_.WaitReadable(ctx); }
  Error ReadReady(PacketBatch& out) override { return device_.ReadReady(out); }
  Error WritePackets(std::span<const std::span<std::uint8_t>> packets) override {
    return device_.WritePackets(packets);
  }

 private:
  void receiver() {
    std::vector<std::uint8_t> buffer(MemoryDevice::kMaxPacketBytes);
    while (!stop_.Done() && !device_.Closed()) {
      pollfd fds[1] = {core::PollFd(socket_.get(), POLLIN)};
      // The poll runs in 100 ms slices, so stop_ and Closed() are rechecked at least that often;
      // timeouts and poll errors just go round the loop again.
      if (::poll(fds, 1, kPollSliceMs) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      // The buffer holds 65535 bytes, the largest packet MemoryDevice accepts.
      auto n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
      // Empty reads, receive errors and datagrams from any other sender are skipped; a full device
      // queue drops the packet too, since Send's false is ignored.
      if (n <= 0 || from.sin_family != AF_INET || !sameAddress(from, peer_)) continue;
      (void)device_.Send(core::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
  }

  void forwarder() {
    for (;;) {
      // Receive fails, ending the task, once stop_ is cancelled, or once the device is closed and
      // its queue is empty.
      auto packet = device_.Receive(stop_);
      if (!packet) return;
      // A datagram the far end has no room for is lost, as on a real link.
      (void)::sendto(socket_.get(), packet->data(), packet->size(), 0,
                     reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    }
  }

  MemoryDevice device_;
  core::UniqueFd socket_;
  const sockaddr_in peer_;
  core::Context stop_;
  core::TaskGroup tasks_;
  std::once_flag closeOnce_;
};

}  // namespace

Error checkMemoryLink(const MemoryLinkRecord& link) {
  if (auto a = loopbackAddress(link.Listen); !a) return a.error();
  if (auto a = loopbackAddress(link.Peer); !a) return a.error();
  return {};
}

core::Result<std::unique_ptr<PacketDevice>> openMemoryLink(const MemoryLinkRecord& link) {
  auto listen = loopbackAddress(link.Listen);
  if (!listen) return listen.error();
  auto peer = loopbackAddress(link.Peer);
  if (!peer) return peer.error();
  core::UniqueFd socket = core::OpenSocket(AF_INET, SOCK_DGRAM);
  if (!socket.valid()) return Error::System("memory link socket", errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*listen), sizeof *listen) != 0)
    return Error::System("memory link bind " + link.Listen, errno);
  return std::unique_ptr<PacketDevice>(new MemoryLinkDevice(std::move(socket), *peer));
}

}  // namespace velmor::tunnel
