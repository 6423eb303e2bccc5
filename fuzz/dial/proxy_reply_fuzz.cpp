// Proxy replies: the first byte chooses HTTP CONNECT or SOCKS5 (with or without credentials),
// the rest is everything the proxy sends back.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/conn.h"
#include "dial/http_connect.h"
#include "dial/socks5.h"

namespace {

// A connection whose peer has said `reply` and then closed; writes are swallowed.
class ReplayConn : public velmor::core::Conn {
 public:
  ReplayConn(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  velmor::core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (off_ == size_) return velmor::core::ErrEOF();
    std::size_t n = std::min(buf.size(), size_ - off_);
    std::memcpy(buf.data(), data_ + off_, n);
    off_ += n;
    return n;
  }
  velmor::core::Result<std::size_t> Write(velmor::core::ByteView b) override { return b.size(); }
  velmor::core::Error Close() override { return {}; }
  velmor::core::Error SetReadDeadline(velmor::core::Clock::time_point) override { return {}; }
  velmor::core::Error SetWriteDeadline(velmor::core::Clock::time_point) override { return {}; }
  std::string LocalAddress() const override { return {}; }
  std::string RemoteAddress() const override { return {}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  velmor::dial::ProxySettings proxy;
  proxy.Enabled = true;
  if (data[0] & 2) {
    proxy.Username = "user";
    proxy.Password = "password";
  }
  if (data[0] & 1) {
    ReplayConn conn(data + 1, size - 1);
    (void)velmor::dial::socksConnect(conn, "server.example:443", proxy);
    return 0;
  }
  std::unique_ptr<velmor::core::Conn> conn = std::make_unique<ReplayConn>(data + 1, size - 1);
  auto tunnel = velmor::dial::httpConnect(conn, "server.example:443", proxy);
  if (tunnel) {
    std::uint8_t buf[64];
    while ((*tunnel)->Read(buf)) {
    }
  }
  return 0;
}
