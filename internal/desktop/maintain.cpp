// The connection task and its reconnect loop: one session at a time, waits of 2, 4, 8, 16, 30,
// 30... seconds between failed sessions, back to 2 s after a session that lasted over a minute,
// and the next candidate server at every attempt.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "desktop/client.h"
#include "desktop/connect_transport.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;

constexpr core::Clock::duration kFirstReconnectWait = 2s;
constexpr core::Clock::duration kMaxReconnectWait = 30s;
// A session that lasted longer than this counts as a success: the backoff starts over.
constexpr core::Clock::duration kLongSession = 60s;

std::string reconnectStatus(core::Clock::duration wait) {
  char text[96];
  std::snprintf(text, sizeof text, kStatusReconnectFormat,
                static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  return text;
}

}  // namespace

// Runs in the connection task; takes the engine lock only for the final step.
void Client::connectionTask(core::Context ctx, Options options, core::Bytes pin) {
  const core::Error err = maintain(ctx, options, pin);
  std::lock_guard lock(mu_);
  state_.Busy = false;
  state_.Connected = false;
  state_.Self.Online = false;
  if (ctx.Done())
    state_.Status = std::string(kStatusOff);
  else
    state_.Status = std::string(kStatusErrorPrefix) + err.text();
  wire_.reset();
  ctx.Cancel();  // releases whatever still waits on the task's context
}

// The connection task; holds no lock except inside its short state updates.
core::Error Client::maintain(const core::Context& ctx, const Options& options, core::ByteView pin) {
  std::uint64_t attempt = 0;
  core::Clock::duration delay = kFirstReconnectWait;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const auto started = clock_->Now();
    std::size_t candidates = 1;
    core::Error err;
    if (auto candidate = connectionCandidate(pin, attempt, options)) {
      candidates = candidate->count;
      err = sessionHook_ ? sessionHook_(ctx, candidate->pin, candidate->options)
                         : session(ctx, candidate->pin, candidate->options);
    } else {
      err = candidate.error();
    }
    if (ctx.Done()) return ctx.Err();
    if (core::is_fatal(err) && candidates == 1) return err;

    const auto wait = clock_->Now() - started > kLongSession ? kFirstReconnectWait : delay;
    markReconnecting(wait);
    if (!clock_->Sleep(ctx, wait)) return ctx.Err();
    ++attempt;
    delay = std::min<core::Clock::duration>(2 * wait, kMaxReconnectWait);
  }
}

void Client::markReconnecting(core::Clock::duration wait) {
  std::lock_guard lock(mu_);
  state_.Connected = false;
  state_.Self.Online = false;
  state_.Status = reconnectStatus(wait);
  for (auto& network : state_.Networks)
    for (auto& member : network.Devices) member.Online = false;
}

// Any task; takes the engine lock only to read the store reference.
core::Result<Candidate> Client::connectionCandidate(core::ByteView buildPin, std::uint64_t attempt,
                                                    const Options& options) const {
  std::shared_ptr<serverlist::Store> store;
  {
    std::lock_guard lock(mu_);
    store = catalog_;
  }
  std::optional<serverlist::CurrentDirectory> current;
  if (store) current = store->Current(clock_->Wall());
  if (!current) return Candidate{core::Bytes(buildPin.begin(), buildPin.end()), options, 1};

  const auto& servers = current->directory.Servers;
  std::vector<serverlist::Server> list;
  const auto configured = std::find_if(servers.begin(), servers.end(),
                                       [&](const auto& s) { return s.Address == options.Address; });
  if (configured != servers.end())
    list.push_back(*configured);
  else
    list.push_back(serverlist::Server{{}, options.Address, core::hex_encode(buildPin), {}});
  // An unknown setting takes none of the others; the session then reports it.
  const auto choice = readProtocolSetting(options.Protocol);
  for (const auto& s : servers) {
    if (s.Address == options.Address || !choice) continue;
    if (!choice->only || offersCarrier(s.Protocols, *choice->only)) list.push_back(s);
  }

  const auto& chosen = list[attempt % list.size()];
  auto pin = core::hex_decode(chosen.Fingerprint);
  if (!pin) return core::Error::Wrap("server fingerprint", pin.error());
  Candidate out{std::move(*pin), options, list.size()};
  out.options.Address = chosen.Address;
  out.options.Fingerprint = chosen.Fingerprint;
  out.options.ServerProtocols = chosen.Protocols;
  return out;
}

}  // namespace velmor::desktop
