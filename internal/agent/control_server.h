// The loopback HTTP server of the control interface: one route, /control, with the limits the
// service promises (request read within seconds, answers written within 45 s, short keep-alive,
// small headers and bodies).
#pragma once

#include <cstdint>
#include <memory>

#include "agent/control_handler.h"
#include "core/result.h"

namespace velmor::agent {

class ControlServer {
 public:
  explicit ControlServer(ControlHandler& handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on a free port of 127.0.0.1 and returns it.
  core::Result<std::uint16_t> listenLoopback();
  // Serves until close; a close counts as success. The serving task only.
  core::Error serve();
  // Ends serving, from any task; safe before, during and after serve.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::agent
