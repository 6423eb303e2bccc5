/*
 * Reads an agent's State through the computer's own ctl, polls it until a condition holds, and
 * formats it with summary for failure reports.
 */
#include "computer.h"

#include "core/json.h"
#include "wait.h"

namespace velmor::integration {

std::string summary(const desktop::State& s) {
  // Busy and the transport appear only when set, and the ID is cut to 16 characters; a shorter ID
  // is shown whole.
  std::string out =
      "Status \"" + s.Status + "\"" + (s.Busy ? " busy" : "") +
      (s.Connected ? " connected over " + s.Transport : "") + ", self " + s.Self.Name + " " +
      s.Self.IP + " " + s.Self.ID.substr(0, 16) + ", connections " + std::to_string(s.Connections) +
      ", notice #" + std::to_string(s.NoticeID) + " \"" + s.Notice + "\", peers " +
      std::to_string(s.DirectPeers) + " direct of " + std::to_string(s.SecurePeers) + ", sent " +
      std::to_string(s.Sent) + " received " + std::to_string(s.Received) + "\n";
  for (const auto& n : s.Networks) {
    out += "  network \"" + n.Name + "\" (" + n.Role + ", " + std::to_string(n.Count) + ")\n";
    for (const auto& d : n.Devices)
      out += "    " + d.Name + " " + d.IP + (d.Online ? " online" : " offline") +
             (d.Connection.empty() ? "" : " via " + d.Connection) + "\n";
  }
  return out;
}

core::Result<desktop::State> Computer::state() const {
  auto r = ctl({"status", "--json"});
  // A failed velmorctl run and undecodable output give different errors, and the decode error is
  // wrapped with the computer's name.
  if (!r.ok()) return core::Error::New(r.describe());
  desktop::State s;
  if (auto e = core::json::Decode(r.out, s))
    return core::Error::Wrap("velmorctl status --json of " + name(), e);
  return s;
}

core::Result<desktop::State> Computer::waitState(
    const std::function<bool(const desktop::State&)>& done, std::string_view what,
    std::chrono::seconds guard) const {
  // Seeded with an error so the report still has a reason if no read completed before the guard
  // ran out.
  core::Result<desktop::State> last = core::Error::New("no state read yet");
  if (waitUntil(guard, [&] {
        last = state();
        // done only ever sees a decoded state; a failed read just counts as not done yet.
        return last.ok() && done(*last);
      }))
    return last;
  // The report shows either the summary of the last state read or the last read error.
  std::string seen = last ? summary(*last) : last.error().text() + "\n";
  return core::Error::New("agent " + name() + ": still not " + std::string(what) +
                          "; its last state:\n" + seen + "its log:\n" + tail(log()));
}

core::Result<desktop::State> Computer::waitOnline(std::chrono::seconds guard) const {
  // Being connected is not enough: the agent must also report its own address.
  return waitState([](const desktop::State& s) { return s.Connected && !s.Self.IP.empty(); },
                   "online with an address", guard);
}

}  // namespace velmor::integration
