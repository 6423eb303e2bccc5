// QuicEndpoint: QUIC connections over one packet socket, driven by one loop task that reads
// datagrams, routes them to their connections, runs timers and sends what is due. A dialled
// carrier has an endpoint with its one connection; a server endpoint accepts any number of
// connections on one socket with the same single task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/conn.h"
#include "link/packet_conn.h"
#include "link/quic_connection.h"
#include "link/tls_config.h"

namespace velmor::link {

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // The handle of a dialled endpoint's one connection.
  static constexpr std::uint64_t kClientHandle = 1;

  // Receives each server connection whose peer opened its stream; runs on the loop task.
  using AcceptFn = std::function<void(std::unique_ptr<core::Conn>)>;
  // Receives each datagram that belongs to no connection and starts none (a server shares its
  // UDP port with other datagram protocols); runs on the loop task.
  using ForeignFn = std::function<void(core::ByteView datagram, const UdpAddr& from)>;

  // An endpoint for one client connection; the loop starts at once.
  static std::shared_ptr<QuicEndpoint> Client(std::unique_ptr<PacketConn> socket,
                                              std::unique_ptr<QuicConnection> conn);
  // A server endpoint that accepts connections with `config`.
  static std::shared_ptr<QuicEndpoint> Server(std::unique_ptr<PacketConn> socket, TlsConfig config,
                                              AcceptFn on_accept, ForeignFn on_foreign = {});
  ~QuicEndpoint();

  // Ends the loop task and fails every connection still open with "use of closed
  // connection". The socket stays open (its owner closes it).
  void Stop();
  PacketConn& socket() { return *socket_; }

  // Closes the connection behind handle as an application close, on the loop task.
  void CloseConnection(std::uint64_t handle);

  // Connections currently served (for tests and the server's own checks).
  std::size_t ConnectionCount();

 private:
  struct Entry {
    std::unique_ptr<QuicConnection> conn;
    std::vector<std::string> ids;
    std::optional<core::Clock::time_point> timer;  // its place in timers_
  };
  // Beyond this a server drops new clients' first packets.
  static constexpr std::size_t kMaxServerConnections = 4096;

  explicit QuicEndpoint(std::unique_ptr<PacketConn> socket);
  void start();
  // Runs fn on the loop task and waits for it; runs it here when the loop has ended.
  void call(const std::function<void()>& fn);
  void markDirty(std::uint64_t handle);
  void wake();
  std::function<void()> waker(std::uint64_t handle);

  // Loop task only (or after the loop ended).
  void loop();
  void receiveAll();
  void route(core::ByteView packet, const UdpAddr& from);
  bool acceptNew(core::ByteView packet, const UdpAddr& from);  // false: not a new connection
  void flush(std::uint64_t handle);  // also files the connection's next expiry
  void reap(std::uint64_t handle);   // drops a finished server connection with its IDs
  void handleExpired(core::Clock::time_point now);
  void send(core::ByteView datagram, const UdpAddr& to);
  core::Clock::time_point nextExpiry() const;

  std::unique_ptr<PacketConn> socket_;
  core::Wake wake_;
  bool server_ = false;
  TlsConfig server_config_;
  AcceptFn on_accept_;
  ForeignFn on_foreign_;

  // Loop-task state.
  std::unordered_map<std::uint64_t, Entry> conns_;
  std::unordered_map<std::string, std::uint64_t> ids_;
  std::unordered_set<std::uint64_t> touched_;
  // Every connection by its next expiry, so that a wake costs what it touches, not a walk over
  // every connection.
  std::set<std::pair<core::Clock::time_point, std::uint64_t>> timers_;
  std::uint64_t next_handle_ = kClientHandle + 1;
  std::vector<std::uint8_t> rx_buf_;

  // Shared with other tasks, under mu_.
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  std::unordered_set<std::uint64_t> dirty_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::mutex join_mu_;  // Stop may be called by several tasks at once
  std::thread thread_;
};

}  // namespace velmor::link
