// velmorctl resolve: what the agent answers for a name of the virtual LAN and why, from the
// member lists it holds, and what its responder actually says.
#include <ostream>

#include "names/dns_client.h"
#include "names/dns_message.h"
#include "names/host_resolver.h"
#include "names/responder.h"
#include "names/zone.h"
#include "velmorctl/cli.h"
#include "velmorctl/usage.h"

namespace velmor::velmorctl {
namespace {

// The responder's own word on the name, asked as the host's resolver asks it.
std::string responderSays(const std::string& name, bool reverse) {
  const auto& address = names::kLoopbackResponder;
  const std::string where = core::IPv4Text(address) + ":" + std::to_string(names::kDnsPort);
  const auto reply = names::AskResponder(address, names::kDnsPort, name,
                                         reverse ? names::kTypePTR : names::kTypeA);
  if (!reply) return "the responder on " + where + " does not answer";
  if (reply->found())
    return "the responder on " + where + " answers " +
           (reverse ? reply->target
                    : core::IPv4Text(core::IPv4Bytes{reply->address[0], reply->address[1],
                                                     reply->address[2], reply->address[3]}));
  static constexpr const char* kCodes[] = {"no data",      "a format error",  "a server failure",
                                           "no such name", "not implemented", "refused"};
  const char* code = reply->rcode >= 0 && reply->rcode < 6 ? kCodes[reply->rcode] : "an error";
  return "the responder on " + where + " answers " + code;
}

}  // namespace

int Resolve(const Invocation& inv, std::span<const std::string> args) {
  auto parsed = ParseCommand(inv, "resolve", args, {}, kResolveUsage, 1, 1);
  if (!parsed.args) return parsed.exitStatus;
  auto result = inv.remote.exchangeContext({}, agent::controlRequest(agent::kOpState));
  if (result.error) return inv.fail(result.error);
  const desktop::State& state = result.answer.State;

  const std::string name = names::NameToAsk(parsed.args->positional[0]);
  // The agent answers only while the VPN runs, from the lists it holds then.
  const auto self = core::ParseIPv4Bytes(state.Self.IP);
  const bool running = state.Busy && self && names::IsVirtualAddress(*self);
  const names::Zone zone = running ? names::Zone::Build(state.Self, state.Networks) : names::Zone();
  const names::Lookup lookup = zone.Find(name);
  inv.out << names::Explain(name, lookup) << "\n";
  if (!running) inv.out << "the VPN is off: the agent answers no names until it is on\n";
  const bool reverse = name.ends_with(".arpa");
  if (lookup.outcome != names::Outcome::kOutsideZone)
    inv.out << responderSays(name, reverse) << "\n";
  const bool answered =
      lookup.outcome == names::Outcome::kAddress || lookup.outcome == names::Outcome::kPointer;
  return answered ? kExitOk : kExitFailed;
}

}  // namespace velmor::velmorctl
