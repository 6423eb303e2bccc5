// The coordination server's core, independent of carriers: it takes connected byte streams
// (from TLS over TCP, QUIC over UDP or QUIC over GRE) and discovery datagrams, and runs a
// session for each stream. A few read loop workers serve every session; one ticker task
// enforces deadlines, sends keepalives and pushes endpoint changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "coordinator/hub.h"
#include "coordinator/rate_limit.h"
#include "coordinator/read_loop.h"
#include "coordinator/server_session.h"
#include "coordinator/store.h"

namespace velmor::coordinator {

struct CoordinatorSettings {
  SessionSettings session;
  int logins_per_minute_per_source = 30;
  core::Bytes receipt_key;  // 64-byte Ed25519 form
  // Read loop workers; 0: twice the processors, at least 4 (an action may wait on the disk).
  std::size_t read_workers = 0;
  Logger log;  // logins, refusals and ends of sessions; empty: none
};

class Coordinator {
 public:
  Coordinator(CoordinatorSettings settings, std::unique_ptr<Store> store);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Runs a session for one accepted stream; source_ip is the peer's address without port. The
  // stream must have a readiness descriptor (every carrier's has); one without is closed.
  void Accept(std::unique_ptr<core::Conn> conn, std::string source_ip);
  // A datagram that arrived on the server's UDP port and was not QUIC. Quick: the member lists
  // that a new endpoint changes are pushed later by the ticker task, never on the caller's.
  void Datagram(core::ByteView data, const std::string& source);
  // Closes every session and waits for every task.
  void Stop();

  // Why the coordinator cannot serve (its read loop did not start), or nothing.
  core::Error StartError() const { return loop_ ? core::Error() : loop_.error(); }

  Hub& hub() { return hub_; }
  DirectoryHolder& directory() { return directory_; }
  Store& store() { return *store_; }
  std::size_t Sessions() const { return sessions_; }

 private:
  void tick();  // the ticker task
  // Ticks every live session and forgets ended ones. The ticker task; takes mu_.
  void tickSessions();

  CoordinatorSettings settings_;
  std::unique_ptr<Store> store_;
  Hub hub_;
  DirectoryHolder directory_;
  ReceiptSigner receipts_;
  RateLimiter login_attempts_;
  std::atomic<std::size_t> sessions_{0};
  core::Result<std::unique_ptr<ReadLoop>> loop_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<ServerSession>> live_;
  std::set<std::string> endpoint_changed_;  // devices whose member lists are due
  std::thread ticker_;
};

}  // namespace velmor::coordinator
