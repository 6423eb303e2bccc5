// Stopping the server when the process is asked to (SIGTERM or SIGINT): the signals are taken by
// a waiting task, so that shutdown runs as ordinary code.
#pragma once

#include <thread>

#include "core/context.h"

namespace velmor::coordinator {

class StopSignals {
 public:
  // Cancels ctx when a stop request arrives. Made before any other task starts, so that none of
  // them takes the signals instead.
  explicit StopSignals(core::Context ctx);
  // Ends the waiting task, whether a request came or not.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  core::Context ctx_;
  std::thread waiter_;
};

}  // namespace velmor::coordinator
