// An echo server over the link Listener: every accepted connection gets its bytes back until
// it ends. Remembers which carriers it served.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "link/listener.h"

namespace velmor::testing {

class EchoServer {
 public:
  explicit EchoServer(std::unique_ptr<link::Listener> listener);
  ~EchoServer();

  link::Listener& listener() { return *listener_; }
  std::vector<std::string> Carriers();
  // Errors the echo tasks saw when their connection ended.
  std::vector<std::string> EndErrors();

 private:
  void serve(std::unique_ptr<core::Conn> c);

  std::unique_ptr<link::Listener> listener_;
  core::Context ctx_;
  std::mutex mu_;
  std::vector<std::string> carriers_;
  std::vector<std::string> end_errors_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velmor::testing
