// Listener: the server side of every carrier on one host and port: TLS 1.3 over TCP (no ALPN),
// QUIC over UDP and QUIC over GRE (mode "VMRG", the GRE port equal to the TCP and UDP port),
// both with ALPN "velmor-link/1" and one client-opened bidirectional stream. Each connection
// that is ready to carry data comes out of Accept as a Conn. A few tasks serve everything: one
// for TCP accepts and handshakes, one per QUIC socket.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/conn.h"
#include "core/context.h"
#include "link/tls_config.h"

namespace velmor::link {

class QuicEndpoint;
class TlsAcceptor;

struct ListenConfig {
  std::string address = "127.0.0.1:0";  // port 0: one free port for every carrier
  std::shared_ptr<const ServerCertificate> certificate;
  bool tcp = true;
  bool udp = true;
  bool gre = false;  // needs the right to open raw sockets
  std::string quic_alpn = kLinkAlpn;
  // Datagrams on the UDP port that are not QUIC (the discovery datagrams of the peer
  // transport), with the sender as "address:port". Runs on the UDP loop task: keep it short.
  std::function<void(core::ByteView datagram, const std::string& from)> on_datagram;
};

struct Accepted {
  std::unique_ptr<core::Conn> conn;
  std::string carrier;  // "tcp", "udp" or "gre"
};

class Listener {
 public:
  // Connections ready but not yet taken beyond this are closed at once.
  static constexpr std::size_t kMaxAcceptQueue = 1024;

  static core::Result<std::unique_ptr<Listener>> Listen(const ListenConfig& config);
  ~Listener();

  // Waits for the next connection, until ctx ends or Close.
  core::Result<Accepted> Accept(const core::Context& ctx = {});
  // Stops every carrier; connections already handed out stay usable where their carrier
  // allows it (TCP), QUIC connections fail.
  void Close();

  std::string Address() const { return address_; }  // "host:port", numeric
  std::uint16_t Port() const { return port_; }

 private:
  Listener() = default;
  void push(std::unique_ptr<core::Conn> conn, const char* carrier);

  std::string address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TlsAcceptor> tcp_;
  std::shared_ptr<QuicEndpoint> udp_;
  std::shared_ptr<QuicEndpoint> gre_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Accepted> queue_;
  bool closed_ = false;
};

}  // namespace velmor::link
