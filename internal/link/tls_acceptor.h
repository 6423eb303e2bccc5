// TlsAcceptor: the TCP side of the server listener. One task accepts TCP connections and drives
// their TLS handshakes without blocking, so a slow or silent client holds up nobody; each
// connection whose handshake completes is handed on as a Conn.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/conn.h"
#include "core/net.h"
#include "link/tls_config.h"

namespace velmor::link {

class TlsAcceptor {
 public:
  // Time a client has to complete its handshake.
  static constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
  // Handshakes in progress beyond this are refused by closing the new connection.
  static constexpr std::size_t kMaxPendingHandshakes = 1024;

  // Writers on accepted connections never wait: they measure the room left against the send
  // buffer (Conn::HasRoomToWrite) and drop or queue beyond it, so they never fill the buffer,
  // and the kernel, which grows only a buffer some writer ran into, would leave it at its small
  // initial size: a relayed stream would then run into that ceiling and lose its datagrams.
  static constexpr int kSendBufferBytes = 1 << 20;

  using AcceptFn = std::function<void(std::unique_ptr<core::Conn>)>;

  TlsAcceptor(std::unique_ptr<core::TcpListener> listener, TlsConfig config, AcceptFn on_accept);
  ~TlsAcceptor();
  // Ends the task; handshakes in progress are dropped.
  void Stop();

 private:
  struct Pending;
  void loop();

  std::unique_ptr<core::TcpListener> listener_;
  TlsConfig config_;
  AcceptFn on_accept_;
  core::Wake wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmor::link
