// What the window drives the VPN through: the engine's four operations. The window always holds
// the control client (RemoteController below); tests hand it a controller of their own.
#pragma once

#include <memory>

#include "agent/remote.h"
#include "core/error.h"
#include "desktop/options.h"
#include "desktop/state.h"
#include "protocol/records.h"

namespace velmor::winui {

class VpnController {
 public:
  virtual ~VpnController() = default;
  virtual core::Error Action(const protocol::Action& action) = 0;
  virtual core::Error Start(const desktop::Options& options) = 0;
  // The current state, shared rather than copied: the same object until a new one arrives.
  virtual std::shared_ptr<const desktop::State> State() = 0;
  // The current state when it is the VPN's own; none while State only stands in for it (nothing
  // received from the service yet, or it could not be asked). An engine always answers.
  virtual std::shared_ptr<const desktop::State> Answered() { return State(); }
  virtual void Stop() = 0;
};

// The optional fifth operation: a new identity and IP for a cloned computer.
class NewIPController {
 public:
  virtual ~NewIPController() = default;
  virtual core::Error NewIP() = 0;
};

// The service's controller: every operation is a call through the control client, and State is
// the client's cached snapshot (its poll task runs beside the window).
class RemoteController final : public VpnController, public NewIPController {
 public:
  explicit RemoteController(agent::Remote& remote) : remote_(remote) {}

  core::Error Action(const protocol::Action& action) override { return remote_.Action(action); }
  core::Error Start(const desktop::Options& options) override { return remote_.Start(options); }
  std::shared_ptr<const desktop::State> State() override { return remote_.Snapshot(); }
  std::shared_ptr<const desktop::State> Answered() override { return remote_.Answered(); }
  void Stop() override { remote_.Stop(); }
  core::Error NewIP() override { return remote_.NewIP(); }

 private:
  agent::Remote& remote_;
};

}  // namespace velmor::winui
