// velmorctl status: one call for the state, shown as the window shows it or as raw JSON.
#include <ostream>

#include "core/json.h"
#include "velmorctl/cli.h"
#include "velmorctl/status_view.h"
#include "velmorctl/usage.h"

namespace velmor::velmorctl {

int Status(const Invocation& inv, std::span<const std::string> args) {
  static constexpr FlagSpec kFlags[] = {{"json", false}};
  auto parsed = ParseCommand(inv, "status", args, kFlags, kStatusUsage, 0, 0);
  if (!parsed.args) return parsed.exitStatus;
  auto result = inv.remote.exchangeContext({}, agent::controlRequest(agent::kOpState));
  if (result.error) return inv.fail(result.error);
  if (parsed.args->has("json")) {
    inv.out << core::json::EncodeIndented(result.answer.State) << "\n";
    return kExitOk;
  }
  inv.out << RenderStatus(result.answer.State, inv.prefs, inv.language);
  return kExitOk;
}

}  // namespace velmor::velmorctl
