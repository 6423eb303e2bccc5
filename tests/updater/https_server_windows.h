// A one-page HTTPS server on loopback for the Windows tests of the update client: a certificate
// of its own for "localhost" (GnuTLS), each connection answered with one 200 response and closed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/context.h"
#include "core/net.h"

namespace velmor::updater {

class HttpsServer {
 public:
  explicit HttpsServer(std::string body);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool ready() const { return listener_ != nullptr && !certificateDer_.empty(); }
  std::uint16_t port() const { return listener_->Port(); }
  // The self-signed certificate the server presents, DER-encoded.
  const core::Bytes& certificateDer() const { return certificateDer_; }

 private:
  struct Credentials;
  void serve();

  std::string body_;
  std::unique_ptr<Credentials> credentials_;
  core::Bytes certificateDer_;
  std::unique_ptr<core::TcpListener> listener_;
  core::Context ctx_;
  std::thread acceptor_;
};

}  // namespace velmor::updater
