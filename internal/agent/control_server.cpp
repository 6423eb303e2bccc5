#include "agent/control_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace velmor::agent {
namespace {

using namespace std::chrono_literals;

// The library has one read timeout per receive; the header limit of 8192 bytes per line is
// compiled into it.
constexpr auto kReadTimeout = 2s;
constexpr auto kWriteTimeout = 45s;
constexpr time_t kKeepAliveSeconds = 5;
constexpr auto kClosePoll = 10ms;
// Only the first JSON value of a body is read, through the handler's own limit, and whatever
// follows it is ignored; the library still has to take the whole body off the connection, so
// it gets a bound of its own well above that limit.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

void answer(httplib::Response& res, const ControlAnswer& a) {
  res.status = a.status;
  res.set_content(a.body, a.contentType.c_str());
}

}  // namespace

struct ControlServer::Impl {
  httplib::Server server;
  std::atomic<bool> closed{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> served{false};
};

ControlServer::ControlServer(ControlHandler& handler) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.set_read_timeout(kReadTimeout);
  s.set_write_timeout(kWriteTimeout);
  s.set_keep_alive_timeout(kKeepAliveSeconds);
  s.set_payload_max_length(kMaxBodyBytes);
  const std::string path(kControlPath);
  const auto serve = [&handler](const httplib::Request& req, httplib::Response& res) {
    answer(res, handler.serve(req.method, req.get_header_value("Authorization"), req.body));
  };
  // POST bodies are read through a reader: the library's own body reading refuses form-encoded
  // bodies over 8192 bytes (curl's default content type) before the handler could ignore what
  // trails the value. Only the first kMaxRequestBytes are kept; the rest is read and dropped.
  s.Post(path, [&handler](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& read) {
    std::string head;
    read([&head](const char* data, std::size_t n) {
      if (head.size() < kMaxRequestBytes)
        head.append(data, std::min(n, kMaxRequestBytes - head.size()));
      return true;
    });
    answer(res, handler.serve(req.method, req.get_header_value("Authorization"), head));
  });
  s.Get(path, serve);
  s.Put(path, serve);
  s.Patch(path, serve);
  s.Delete(path, serve);
  s.Options(path, serve);
  // A body over the limit is refused by the library before any handler runs; on /control it
  // gets the interface's own answer.
  const httplib::Server::HandlerWithResponse oversized = [&handler](const httplib::Request& req,
                                                                    httplib::Response& res) {
    if (res.status != 413 || req.path != kControlPath)
      return httplib::Server::HandlerResponse::Unhandled;
    answer(res, handler.serveOversized(req.method, req.get_header_value("Authorization")));
    return httplib::Server::HandlerResponse::Handled;
  };
  s.set_error_handler(oversized);
}

ControlServer::~ControlServer() { close(); }

core::Result<std::uint16_t> ControlServer::listenLoopback() {
  const int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::Error::New("listen tcp 127.0.0.1:0: bind failed");
  return static_cast<std::uint16_t>(port);
}

core::Error ControlServer::serve() {
  impl_->serving = true;
  const bool ok = impl_->closed ? true : impl_->server.listen_after_bind();
  impl_->served = true;
  if (!ok && !impl_->closed) return core::Error::New("http: serving the control interface failed");
  return {};
}

void ControlServer::close() {
  impl_->closed = true;
  // The library only stops a loop that is already running, so keep asking until it has ended
  // or never started.
  while (impl_->serving && !impl_->served) {
    impl_->server.stop();
    std::this_thread::sleep_for(kClosePoll);
  }
  impl_->server.stop();
}

}  // namespace velmor::agent
