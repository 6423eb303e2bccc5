// Wake: something a waiting thread polls beside its sockets and another thread makes readable,
// to end that wait (a Close that must reach a blocked reader, new work for an event loop).
// Signals do not count: however many came, one Clear makes it quiet again.
#pragma once

#include "core/result.h"
#include "core/unique_fd.h"

namespace velmor::core {

class Wake {
 public:
  // One that never becomes readable, for owners that make theirs later or could not get one.
  Wake() = default;
  // A new one, quiet; fails where the system has none to give.
  static Result<Wake> Create();

  // Readable from now on, until Clear.
  void Signal();
  // Quiet again.
  void Clear();

  // What to poll for readability.
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  explicit Wake(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace velmor::core
