// velmorctl check-server: the connection troubleshooter. Dials the coordination server the way
// the engine does (the stored protocol and proxy, the deployment's pinned certificate) and tells
// which carrier worked and how long it took, or why none did.
#include <cstdio>
#include <ostream>

#include "core/bytes.h"
#include "desktop/client.h"
#include "desktop/connect_transport.h"
#include "settings/deployment.h"
#include "velmorctl/cli.h"
#include "velmorctl/usage.h"

namespace velmor::velmorctl {

namespace {

// A carrier failure reads "LABEL: cause"; the cause is what gets translated.
std::string describe(const Invocation& inv, const core::Error& err) {
  const auto& text = err.text();
  for (const char* label : {"TCP", "UDP", "GRE"}) {
    std::string prefix = std::string(label) + ": ";
    if (text.rfind(prefix, 0) == 0 && err.cause()) return prefix + inv.tr(err.cause().text());
  }
  return inv.tr(text);
}

}  // namespace

int CheckServer(const Invocation& inv, std::span<const std::string> args) {
  static constexpr FlagSpec kFlags[] = {{"server", true}, {"protocol", true}};
  auto parsed = ParseCommand(inv, "check-server", args, kFlags, kCheckServerUsage, 0, 0);
  if (!parsed.args) return parsed.exitStatus;

  auto deployment = settings::Embedded().deployment;
  desktop::Options options;
  if (inv.prefs) {
    options.Protocol = inv.prefs->Protocol;
    options.Proxy = inv.prefs->Proxy;
    options.Address = inv.prefs->Address;
  }
  if (options.Address.empty()) options.Address = deployment.Address;
  if (auto* server = parsed.args->value("server")) options.Address = *server;
  if (auto* protocol = parsed.args->value("protocol")) options.Protocol = *protocol;

  auto pin = core::hex_decode(deployment.Fingerprint);
  if (!pin || pin->size() != 32 || options.Address.empty())
    return inv.fail(desktop::kErrBuildParameters);

  auto started = core::Clock::now();
  auto transport = desktop::connectTransport(core::Context(), *pin, options);
  auto took = std::chrono::duration<double, std::milli>(core::Clock::now() - started).count();
  if (!transport) {
    inv.err << "velmorctl: " << options.Address << ": " << describe(inv, transport.error()) << "\n";
    return kExitFailed;
  }
  transport->conn->Close();
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f ms", took);
  inv.out << options.Address << ": " << transport->label() << " " << ms << "\n";
  return kExitOk;
}

}  // namespace velmor::velmorctl
