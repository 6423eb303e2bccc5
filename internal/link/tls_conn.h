// TlsConn: TLS 1.3 over any Conn (a TCP connection, a proxy's buffered connection), itself a
// Conn. GnuTLS reads and writes through the underlying Conn, so bytes that a proxy handshake
// already buffered reach TLS first, and the underlying deadlines bound every TLS call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/conn.h"
#include "core/context.h"
#include "link/tls_config.h"
#include "link/tls_session.h"

namespace velmor::link {

class TlsConn final : public core::Conn {
 public:
  // Runs the client handshake over raw, bounded by ctx. A failed handshake closes raw. When the
  // configured check refuses the server, its error is returned as it is.
  static core::Result<std::unique_ptr<TlsConn>> Client(const core::Context& ctx,
                                                       std::unique_ptr<core::Conn> raw,
                                                       const TlsConfig& config);
  // Runs the server handshake over raw, bounded by ctx.
  static core::Result<std::unique_ptr<TlsConn>> Server(const core::Context& ctx,
                                                       std::unique_ptr<core::Conn> raw,
                                                       const TlsConfig& config);
  // Takes over a session whose handshake someone else completed over raw's socket.
  static std::unique_ptr<TlsConn> AdoptEstablished(std::unique_ptr<TlsSession> session,
                                                   std::unique_ptr<TlsSessionHooks> hooks,
                                                   std::unique_ptr<core::Conn> raw);
  ~TlsConn() override;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Result<std::size_t> Write(core::ByteView buf) override;
  core::Error Close() override;
  core::Error SetReadDeadline(core::Clock::time_point t) override;
  core::Error SetWriteDeadline(core::Clock::time_point t) override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  int ReadinessFd() override { return raw_->ReadinessFd(); }
  // Each record of up to 16 KiB adds its header, type byte and tag.
  bool HasRoomToWrite(std::size_t bytes) override {
    return raw_->HasRoomToWrite(bytes + (bytes / 16384 + 1) * 32);
  }

  // The negotiated application protocol, empty when none.
  std::string Alpn() const { return session_->SelectedAlpn(); }

 private:
  TlsConn(std::unique_ptr<core::Conn> raw, const TlsConfig& config);
  static core::Result<std::unique_ptr<TlsConn>> handshake(const core::Context& ctx,
                                                          std::unique_ptr<TlsConn> c);
  void attachTransport();
  core::Error handshakeError(int rc);

  static ssize_t pull(void* self, void* buf, std::size_t len);
  ssize_t pullFailed(const core::Error& e);  // records e for Read, reports it to GnuTLS
  static ssize_t push(void* self, const void* buf, std::size_t len);
  static int pullTimeout(void* self, unsigned ms);

  std::unique_ptr<core::Conn> raw_;
  TlsConfig config_;  // the check that hooks_ points to lives here
  std::unique_ptr<TlsSessionHooks> hooks_;
  std::unique_ptr<TlsSession> session_;
  core::Error read_err_;  // last failure of the underlying Read (reading task only)
  // Bytes read from the underlying connection that GnuTLS has not asked for yet. Reading a
  // buffer's worth at a time takes one system call where GnuTLS would make two per record
  // (header, then body). Held only while it has bytes. Reading task only.
  std::unique_ptr<std::uint8_t[]> pulled_;
  std::size_t pulled_len_ = 0, pulled_off_ = 0;
  core::Error write_err_;  // last failure of the underlying Write (under write_mu_)
  std::mutex write_mu_;    // one TLS writer at a time; Close's close_notify takes it too
  std::atomic<bool> closed_{false};
};

}  // namespace velmor::link
