// The control interface fed arbitrary HTTP requests: the service's own HTTP server on loopback
// with its handler and host (an engine whose sessions wait until stopped, files in a scratch
// ProgramData), and the input written whole to one connection, then its writing side shut. Every
// "@TOKEN@" in the input becomes the bearer token, so the fuzzer can reach the operations.
//
// Findings: the server keeps the connection past its own time limits, an answer is not HTTP, an
// operation is served (an answer carrying the State) without the token, or the VPN cannot be
// turned off again after the input (so inputs do not depend on each other).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/control_handler.h"
#include "agent/control_server.h"
#include "agent/host.h"
#include "core/json.h"
#include "desktop/preferences.h"

namespace {

using namespace velmor;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPlaceholder = "@TOKEN@";

// A session that lasts until the engine stops it.
core::Error waitingSession(const core::Context& ctx, core::ByteView, const desktop::Options&) {
  while (ctx.SleepFor(std::chrono::hours(1))) {
  }
  return ctx.Err();
}

struct Service {
  std::string programData;
  std::unique_ptr<agent::host> host;
  std::unique_ptr<agent::controlHandler> handler;
  std::unique_ptr<agent::controlServer> server;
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
    host = std::make_unique<agent::host>(core::Context().WithCancel(), base,
                                         desktop::EngineHooks{nullptr, waitingSession});
    {
      std::lock_guard lock(host->lock());
      host->loadIdentityLocked();
      host->startWithPreferencesLocked(desktop::ReadPreferences());
    }
    handler = std::make_unique<agent::controlHandler>(*host);
    handler->setToken(kToken);
    server = std::make_unique<agent::controlServer>(*handler);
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

// libFuzzer checks for slow units with SIGALRM, which interrupts a blocking call in this thread;
// an interrupted connect goes on in the kernel, so it is waited for rather than started again.
bool connectLoopback(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  while ((ready = ::poll(&p, 1, 20000)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    if (ready == 0) errno = ETIMEDOUT;
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

// Writes the request, shuts the writing side and reads until the server closes. A server that
// keeps the connection beyond its own limits (2 s to read a request, 5 s idle) is a finding.
std::string roundTrip(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  timeval guard{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connectLoopback(fd, addr)) {
    std::perror("control_http: connect");
    std::abort();
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close before taking everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::fputs("control_http: the server kept the connection past every limit\n", stderr);
        std::abort();
      }
      break;  // reset: the server gave up
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
  agent::response r;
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
    using ms = std::chrono::milliseconds;
    std::fprintf(stderr, "control_http: slow unit: round trip %lld ms, stop %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<ms>(answered - started).count()),
                 static_cast<long long>(std::chrono::duration_cast<ms>(done - answered).count()));
  }
  return 0;
}
