// QuicConnection: the thin layer over the QUIC library. It is the only code that sees ngtcp2:
// one connection (client or server) with its TLS session, fed with datagrams and asked for the
// datagrams that are due. Every call comes from the loop task that owns the connection; the
// only thing shared with other tasks is the stream state, under its own lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "link/packet_conn.h"
#include "link/quic_stream.h"
#include "link/tls_config.h"

namespace velmor::link {

// The carrier's QUIC settings.
inline constexpr auto kHandshakeIdleTimeout = std::chrono::seconds(5);
inline constexpr auto kIdleTimeout = std::chrono::seconds(45);
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(10);
inline constexpr std::size_t kInitialPacketSize = 1200;         // and no path MTU discovery
inline constexpr std::uint64_t kMaxReceiveWindow = 512 * 1024;  // per stream and per connection
inline constexpr std::uint64_t kIncomingBidiStreams = 1;
inline constexpr std::uint64_t kIncomingUniStreams = 0;

// Length of the connection IDs this side issues; the server routes short-header packets by it.
inline constexpr std::size_t kConnectionIdLength = 18;

class QuicConnection {
 public:
  using SendFn = std::function<void(core::ByteView datagram, const UdpAddr& to)>;
  // Told about connection IDs that start (true) or stop (false) naming this connection.
  using IdHook = std::function<void(const std::string& id, bool added)>;

  static core::Result<std::unique_ptr<QuicConnection>> Client(const TlsConfig& config,
                                                              const UdpAddr& local,
                                                              const UdpAddr& remote);
  // A server connection for the first datagram of a new client. Fails for anything that is not
  // a client's Initial packet.
  static core::Result<std::unique_ptr<QuicConnection>> Accept(const TlsConfig& config,
                                                              core::ByteView packet,
                                                              const UdpAddr& local,
                                                              const UdpAddr& remote, IdHook hook);
  // The destination connection ID of a datagram, for routing on the server.
  static std::optional<std::string> DestinationId(core::ByteView packet);

  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Feeds one datagram received from `from`.
  void Receive(core::ByteView packet, const UdpAddr& from);
  // Sends whatever is due now (stream data, acknowledgements, window updates, the closing
  // packet).
  void Flush(const SendFn& send);
  // When HandleExpiry must run next.
  core::Clock::time_point Expiry() const;
  void HandleExpiry();

  // Aborts the stream in both directions with code 0 and closes the connection with
  // application error 0 and an empty reason; sends the closing packet at once.
  void CloseApplication(const SendFn& send);

  // Nothing more will happen on this connection; the owner may drop it.
  bool Finished() const { return finished_; }
  // A server connection whose peer opened the stream, reported once.
  bool TakeAccepted();

  const std::shared_ptr<StreamState>& stream() const { return stream_; }
  const UdpAddr& local() const { return local_; }
  const UdpAddr& remote() const { return remote_; }

  struct Impl;

 private:
  QuicConnection() = default;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<StreamState> stream_;
  UdpAddr local_, remote_;
  bool finished_ = false;
  friend struct Impl;
};

}  // namespace velmor::link
