// The coordination server's core, independent of carriers: it takes connected byte streams
// (from TLS over TCP, QUIC over UDP or QUIC over GRE) and discovery datagrams, and runs a
// session for each stream. One task per connection runs its session; one ticker task sends
// keepalives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "coordinator/hub.h"
#include "coordinator/rate_limit.h"
#include "coordinator/server_session.h"
#include "coordinator/store.h"

namespace velmor::coordinator {

struct CoordinatorSettings {
  SessionSettings session;
  int logins_per_minute_per_source = 30;
  core::Bytes receipt_key;  // 64-byte Ed25519 form
};

class Coordinator {
 public:
  Coordinator(CoordinatorSettings settings, std::unique_ptr<Store> store);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Runs a session for one accepted stream; source_ip is the peer's address without port.
  void Accept(std::unique_ptr<core::Conn> conn, std::string source_ip);
  // A datagram that arrived on the server's UDP port and was not QUIC. Quick: the member lists
  // that a new endpoint changes are pushed later by the ticker task, never on the caller's.
  void Datagram(core::ByteView data, const std::string& source);
  // Closes every session and waits for their tasks.
  void Stop();

  Hub& hub() { return hub_; }
  Store& store() { return *store_; }
  std::size_t Sessions() const { return sessions_; }

 private:
  void tick();  // the ticker task
  void reap();  // joins finished session tasks; with mu_ held

  CoordinatorSettings settings_;
  std::unique_ptr<Store> store_;
  Hub hub_;
  ReceiptSigner receipts_;
  RateLimiter login_attempts_;
  std::atomic<std::size_t> sessions_{0};

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  struct Task {
    std::shared_ptr<ServerSession> session;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
  std::set<std::string> endpoint_changed_;  // devices whose member lists are due
  std::thread ticker_;
};

}  // namespace velmor::coordinator
