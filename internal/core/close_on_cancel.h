// CloseOnCancel: closes a connection when a context ends, for as long as it is armed. A blocked
// read or write on the connection then returns, which is how blocking I/O honours cancellation.
// Disarming waits for a close that is running, so after it the connection is not touched any
// more and may be destroyed.
#pragma once

#include <memory>
#include <mutex>

#include "core/conn.h"
#include "core/context.h"

namespace velmor::core {

template <class C = Conn>
class CloseOnCancel {
 public:
  CloseOnCancel(const Context& ctx, C* conn) : target_(std::make_shared<Target>()) {
    target_->conn = conn;
    cb_ = ctx.OnCancel([t = target_] {
      std::lock_guard lock(t->mu);
      if (t->conn) t->conn->Close();
    });
  }
  ~CloseOnCancel() { Disarm(); }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

  void Disarm() {
    std::lock_guard lock(target_->mu);
    target_->conn = nullptr;
  }

 private:
  struct Target {
    std::mutex mu;
    C* conn = nullptr;
  };
  std::shared_ptr<Target> target_;
  Context::Callback cb_;
};

}  // namespace velmor::core
