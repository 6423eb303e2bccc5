// The control interface fed arbitrary HTTP requests: the service's own HTTP server on loopback
// with its handler and host (an engine whose sessions wait until stopped, files in a scratch
// ProgramData), and the input written whole to one connection, then its writing side shut. Every
// "@TOKEN@" in the input becomes the bearer token, so the fuzzer can reach the operations.
//
// Findings: the server keeps the connection past its own time limits, an answer is not HTTP, an
// operation is served (an answer carrying the State) without the token, or the VPN cannot be
// turned off again after the input (so inputs do not depend on each other).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/control_handler.h"
#include "agent/control_server.h"
#include "agent/host.h"
#include "core/fd_conn.h"
#include "core/json.h"
#include "core/net.h"
#include "settings/preferences.h"

namespace {

using namespace velmor;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPlaceholder = "@TOKEN@";

// A session that lasts until the engine stops it.
core::Error WaitingSession(const core::Context& ctx, core::ByteView, const desktop::Options&) {
  while (ctx.SleepFor(std::chrono::hours(1))) {
  }
  return ctx.Err();
}

struct Service {
  std::string programData;
  std::unique_ptr<agent::Host> host;
  std::unique_ptr<agent::ControlHandler> handler;
  std::unique_ptr<agent::ControlServer> server;
  std::uint16_t port = 0;
  std::thread serving;

  Service() {
    char tmpl[] = "/tmp/velmor-fuzz-control-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    programData = tmpl;
    ::setenv("ProgramData", programData.c_str(), 1);
    desktop::Options base;
    base.Fingerprint = std::string(64, 'a');
    base.Key = std::string(64, 'k');
    host = std::make_unique<agent::Host>(core::Context().WithCancel(), base,
                                         desktop::EngineHooks{nullptr, WaitingSession});
    {
      std::lock_guard lock(host->lock());
      host->loadIdentityLocked();
      host->startWithPreferencesLocked(settings::ReadPreferences());
    }
    handler = std::make_unique<agent::ControlHandler>(*host);
    handler->setToken(kToken);
    server = std::make_unique<agent::ControlServer>(*handler);
    auto p = server->listenLoopback();
    if (!p) std::abort();
    port = *p;
    serving = std::thread([this] { (void)server->serve(); });
  }
};

// Lives for the whole run (its serving task never ends); only its scratch folder is removed at
// the exit.
Service& service() {
  static Service* s = new Service();
  static const int removed =
      std::atexit([] { std::filesystem::remove_all(service().programData); });
  (void)removed;
  return *s;
}

std::string withToken(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size();) {
    if (input.substr(i, kPlaceholder.size()) == kPlaceholder) {
      out += kToken;
      i += kPlaceholder.size();
    } else {
      out += input[i++];
    }
  }
  return out;
}

// Writes the request, shuts the writing side and reads until the server closes. A server that
// keeps the connection beyond its own limits (2 s to read a request, 5 s idle) is a finding. The
// connection's calls go on after libFuzzer's slow-unit alarm interrupts them.
std::string roundTrip(std::uint16_t port, const std::string& request) {
  constexpr auto kGuard = std::chrono::seconds(20);
  auto conn =
      core::DialTcp(core::Context().WithTimeout(kGuard), "127.0.0.1:" + std::to_string(port));
  if (!conn) {
    std::fprintf(stderr, "control_http: %s\n", conn.error().text().c_str());
    std::abort();
  }
  core::FdConn& c = **conn;
  (void)c.SetDeadline(core::Clock::now() + kGuard);
  // The server may close before taking everything; what it answers is read all the same.
  (void)c.Write(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  ::shutdown(c.fd(), SHUT_WR);
  std::string answer;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = c.Read(buf);
    if (n) {
      answer.append(reinterpret_cast<const char*>(buf), *n);
      continue;
    }
    if (n.error().is(core::ErrDeadlineExceeded())) {
      std::fputs("control_http: the server kept the connection past every limit\n", stderr);
      std::abort();
    }
    break;  // the end, or a reset: the server gave up
  }
  return answer;
}

void checkAnswers(std::string_view answer, bool authorized) {
  if (!answer.empty() && answer.substr(0, 9) != "HTTP/1.1 ") std::abort();
  if (!authorized && answer.find("\"State\":") != std::string_view::npos) std::abort();
}

// Turns the VPN off for the next input, as it was for this one. A stop that fails (the engine
// never stops, the settings cannot be written) is a finding.
void reset(Service& s) {
  const auto answer = s.handler->serve("POST", "Bearer " + std::string(kToken), R"({"Op":"stop"})");
  agent::Response r;
  if (answer.status != 200 || core::json::Decode(answer.body, r) || !r.Error.empty()) {
    std::fprintf(stderr, "control_http: stop after the input failed: %d %s\n", answer.status,
                 answer.body.c_str());
    std::abort();
  }
}

// libFuzzer's timeout names no cause; a unit this slow says which half took the time.
constexpr auto kSlowUnit = std::chrono::seconds(2);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool authorized = input.find(kPlaceholder) != std::string_view::npos;
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = roundTrip(s.port, withToken(input));
  checkAnswers(answer, authorized);
  const auto answered = std::chrono::steady_clock::now();
  reset(s);
  const auto done = std::chrono::steady_clock::now();
  if (done - started >= kSlowUnit) {
    using Ms = std::chrono::milliseconds;
    std::fprintf(stderr, "control_http: slow unit: round trip %lld ms, stop %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<Ms>(answered - started).count()),
                 static_cast<long long>(std::chrono::duration_cast<Ms>(done - answered).count()));
  }
  return 0;
}
