// The HTTP CONNECT handshake and the connection it hands out.
#pragma once

#include <memory>
#include <string_view>

#include "core/conn.h"
#include "dial/proxy_settings.h"

namespace velmor::dial {

// The reply is read through a buffered reader of this size...
inline constexpr std::size_t kProxyReplyBufferBytes = 4096;
// ...that may take at most this many bytes from the proxy before the reply is complete.
inline constexpr std::size_t kProxyReplyLimitBytes = 0x8000;

// The connection after a CONNECT handshake: reads are served first from the bytes the reply
// reader took in behind the reply (a server's first bytes may share a packet with it), then
// from the connection; everything else goes straight to the connection.
class BufferedProxyConn final : public core::Conn {
 public:
  BufferedProxyConn(std::unique_ptr<core::Conn> conn, core::Bytes buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Result<std::size_t> Write(core::ByteView buf) override { return conn_->Write(buf); }
  core::Error Close() override { return conn_->Close(); }
  core::Error SetDeadline(core::Clock::time_point t) override { return conn_->SetDeadline(t); }
  core::Error SetReadDeadline(core::Clock::time_point t) override {
    return conn_->SetReadDeadline(t);
  }
  core::Error SetWriteDeadline(core::Clock::time_point t) override {
    return conn_->SetWriteDeadline(t);
  }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

 private:
  std::unique_ptr<core::Conn> conn_;
  core::Bytes buffered_;  // read by the reading task only
  std::size_t offset_ = 0;
};

// Asks the proxy on conn for a tunnel to address. On success the returned connection replaces
// conn; on failure conn is returned to nobody and the caller closes what it still holds.
core::Result<std::unique_ptr<core::Conn>> httpConnect(std::unique_ptr<core::Conn>& conn,
                                                      std::string_view address,
                                                      const ProxySettings& proxy);

}  // namespace velmor::dial
