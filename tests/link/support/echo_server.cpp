/*
 * Runs an echo service: an acceptor thread hands each accepted connection to its own worker, which
 * writes back every read until a read or write fails. Teardown cancels the shared context, which
 * ends Accept and closes open connections.
 */
#include "support/echo_server.h"

#include "core/close_on_cancel.h"

namespace velmor::testing {

EchoServer::EchoServer(std::unique_ptr<link::Listener> listener)
    : listener_(std::move(listener)), ctx_(core::Context().WithCancel()) {
  acceptor_ = std::thread([this] {
    for (;;) {
      auto a = listener_->Accept(ctx_);
      if (!a) return;
      std::lock_guard lock(mu_);
      carriers_.push_back(a->carrier);
      auto* raw = a->conn.release();
      workers_.emplace_back([this, raw] { serve(std::unique_ptr<core::Conn>(raw)); });
    }
  });
}

EchoServer::~EchoServer() {
  ctx_.Cancel();
  acceptor_.join();
  listener_->Close();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Workers take mu_ when they end, so they are joined only after the lock is released. The
    // acceptor is already joined, so no worker is added later.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void EchoServer::serve(std::unique_ptr<core::Conn> c) {
  core::CloseOnCancel stop(ctx_, c.get());
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = c->Read(buf);
    if (!n) {
      std::lock_guard lock(mu_);
      end_errors_.push_back(n.error().text());
      break;
    }
    if (!c->Write({buf.data(), *n})) break;
  }
  stop.Disarm();
  c->Close();
}

std::vector<std::string> EchoServer::Carriers() {
  std::lock_guard lock(mu_);
  return carriers_;
}

std::vector<std::string> EchoServer::EndErrors() {
  std::lock_guard lock(mu_);
  return end_errors_;
}

}  // namespace velmor::testing
