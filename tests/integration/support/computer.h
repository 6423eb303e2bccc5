// What every computer of the virtual LAN offers a test, whichever system it runs: velmorctl
// against its agent, and the agent's state read and awaited through it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/state.h"
#include "process.h"

namespace velmor::integration {

// From login to the first address, and from a lost server to the next session (the engine waits
// 2, 4, 8, 16, 30 s between attempts): a generous guard over both.
inline constexpr auto kOnlineGuard = 120s;

// A few lines on a state, for failure reports: status, self, peers, networks with members.
std::string summary(const desktop::State& state);

class Computer {
 public:
  virtual ~Computer() = default;

  virtual const std::string& name() const = 0;
  // velmorctl with this computer's data root and args..., input on its standard input.
  virtual ProgramResult ctl(const std::vector<std::string>& args,
                            const std::string& input = {}) const = 0;
  // Everything its agent wrote so far, for failure reports.
  virtual std::string log() const = 0;

  // The agent's State record from "velmorctl status --json".
  core::Result<desktop::State> state() const;
  // Polls the state until done holds; the error names what was awaited, the last state and the
  // end of the agent's log.
  core::Result<desktop::State> waitState(const std::function<bool(const desktop::State&)>& done,
                                         std::string_view what,
                                         std::chrono::seconds guard = kOnlineGuard) const;
  // Logged in, with an address.
  core::Result<desktop::State> waitOnline(std::chrono::seconds guard = kOnlineGuard) const;
};

}  // namespace velmor::integration
