// A real HTTP server on loopback that stands in for the service's control interface: it reads
// each request on a connection of its own and writes whatever raw answer the test's handler
// builds, so tests can give well-formed answers, odd statuses, oversized or chunked bodies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/control_records.h"
#include "core/net.h"
#include "core/task_group.h"

namespace velmor::agent::testing {

struct ReceivedCall {
  std::string method;
  std::string path;
  std::string head;           // request line and headers as received
  std::string authorization;  // the Authorization header's value
  std::string body;
  Request decoded;  // the body decoded as a control request (left empty when it is not one)
};

class FakeControlServer {
 public:
  // Returns the raw bytes to write back; the connection is closed after them.
  using Handler = std::function<std::string(const ReceivedCall&)>;

  explicit FakeControlServer(Handler handler);
  ~FakeControlServer();

  std::string Address() const { return listener_->Address(); }
  int Connections() const { return connections_.load(); }
  // Writes {"Address": Address(), "Token": token} to path.
  void WriteEndpoint(const std::string& path, const std::string& token) const;

 private:
  void serve(std::unique_ptr<core::FdConn> conn);

  Handler handler_;
  std::unique_ptr<core::TcpListener> listener_;
  std::atomic<int> connections_{0};
  core::Context stop_ = core::Context::Background().WithCancel();
  core::TaskGroup tasks_;  // last: joined before the rest goes
};

// A 200 answer with the response as JSON and a newline, as the service writes it.
std::string JsonAnswer(const Response& r);
// An answer with the status and a plain-text body.
std::string TextAnswer(int status, std::string_view body);
// A 64-character token.
std::string TestToken();

}  // namespace velmor::agent::testing
