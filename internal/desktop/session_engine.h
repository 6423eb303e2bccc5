// SessionEngine: what a server session may do to the engine that runs it, and nothing more. The
// engine hands itself to each session through this interface, so the session never reaches into
// the engine's fields; every call that changes state takes the engine lock for a short section.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/result.h"
#include "desktop/options.h"
#include "desktop/state.h"
#include "protocol/records.h"
#include "protocol/wire.h"
#include "serverlist/store.h"

namespace velmor::peer {
class Transport;
}  // namespace velmor::peer

namespace velmor::desktop {

class SessionEngine {
 public:
  using StateChange = std::function<void(desktop::State&)>;

  virtual ~SessionEngine() = default;

  // Applies change to the engine's state under the engine lock. The change may call into the
  // session's transport (engine lock, then transport lock).
  virtual void updateState(const StateChange& change) = 0;
  // Publishes the authenticated session's wire (none: withdraws it) together with change, in one
  // locked section, so that actions never go out on a wire the state does not show as connected.
  virtual void setWire(std::shared_ptr<protocol::Wire> wire, const StateChange& change) = 0;
  // Publishes the session's peer transport to snapshots (none: withdraws it).
  virtual void setTransport(std::shared_ptr<peer::Transport> transport) = 0;
  // The engine's directory store, which the transport passes on to peers; may be none.
  virtual std::shared_ptr<serverlist::Store> catalog() const = 0;

  // Tunnel traffic: counted and stamped, for snapshots and the update idle check.
  virtual void countSent(std::uint64_t bytes) = 0;
  virtual void countReceived(std::uint64_t bytes) = 0;

  // The stored allocation receipt for these options, or none when the stored one belongs to
  // another deployment or identity. The session, at every login.
  virtual core::Result<std::optional<protocol::AllocationReceipt>> loadAllocation(
      const Options& options) const = 0;
  // Keeps the receipt of a login answer in memory and in the allocation file.
  virtual core::Error saveAllocation(const std::optional<protocol::AllocationReceipt>& receipt,
                                     const Options& options) = 0;
  // Offers a directory the server sent to the directory store; the outcome is not used.
  virtual void acceptServerDirectory(const std::optional<protocol::ServerDirectory>& directory) = 0;
};

}  // namespace velmor::desktop
