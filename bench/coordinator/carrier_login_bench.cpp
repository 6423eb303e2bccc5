// Logins per second through the real server and its carriers: each login dials the server as
// the engine does (pinned TLS over TCP, or QUIC over UDP), then runs the login exchange as a new
// device. Sequentially and from several dialing tasks at once. Client and server share this
// machine's cores, so the figures include the clients' handshakes and signatures. The server runs
// in a process of its own so that its memory per logged-in device can be read alone.
//   coordinator_carrier_login_bench [logins] [threads] [carrier]   default 300, 8, tcp and udp
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "served_deployment.h"

namespace {

using namespace velmor;
using coordinator::testing::Client;
using coordinator::testing::Login;
using Clock = std::chrono::steady_clock;

struct Round {
  int ok = 0;
  long resident_kib = 0;  // the server's growth while the round's sessions were logged in
  int failed = 0;
  double seconds = 0;
  double dial_seconds = 0;   // summed over logins: the carrier's handshake
  double login_seconds = 0;  // summed over logins: frames 20 to 23
  std::string first_error;
};

// One dialing task: logs in every `stride`-th device from `first`, keeping each session open
// until the round ends (as agents stay connected).
void dial_and_login(const coordinator::bench::ServedDeployment& server, const std::string& carrier,
                    const std::vector<Login>& logins, std::size_t first, std::size_t stride,
                    std::vector<Client>& clients, Round& r) {
  for (std::size_t i = first; i < logins.size(); i += stride) {
    auto t0 = Clock::now();
    auto t = server.Dial(carrier);
    auto t1 = Clock::now();
    r.dial_seconds += std::chrono::duration<double>(t1 - t0).count();
    if (!t) {
      ++r.failed;
      if (r.first_error.empty()) r.first_error = t.error().text();
      continue;
    }
    clients[i] = coordinator::testing::ConnectOver(std::move(t->conn), logins[i]);
    r.login_seconds += std::chrono::duration<double>(Clock::now() - t1).count();
    if (clients[i].info.ID.empty()) {
      ++r.failed;
      if (r.first_error.empty()) r.first_error = "refused: " + clients[i].refusal;
    } else {
      ++r.ok;
    }
  }
}

Round run(const coordinator::bench::ServedDeployment& server, const std::string& carrier,
          int logins, int threads, int round) {
  // Keys are made before timing: the benchmark measures logins, not key generation.
  std::vector<Login> keys;
  keys.reserve(logins);
  for (int i = 0; i < logins; ++i)
    keys.push_back(server.NewLogin(carrier + std::to_string(round) + "-" + std::to_string(i)));
  std::vector<Client> clients(logins);
  std::vector<Round> parts(threads);
  long before = server.ServerResidentKiB();
  std::vector<std::thread> tasks;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    tasks.emplace_back(
        [&, t] { dial_and_login(server, carrier, keys, t, threads, clients, parts[t]); });
  for (auto& t : tasks) t.join();
  Round total;
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // member-list pushes settle
  total.resident_kib = server.ServerResidentKiB() - before;
  for (const auto& p : parts) {
    total.ok += p.ok;
    total.failed += p.failed;
    total.dial_seconds += p.dial_seconds;
    total.login_seconds += p.login_seconds;
    if (total.first_error.empty()) total.first_error = p.first_error;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int logins = argc > 1 ? std::atoi(argv[1]) : 300;
  int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // Every login comes from 127.0.0.1: the per-source limit is raised through config.json's
  // value, as an operator would for a benchmark.
  coordinator::bench::ServedDeployment server(
      [&](coordinator::ServerConfig& c) { c.LoginsPerMinutePerSource = 1000000; },
      /*own_process=*/true);
  int round = 0;
  std::vector<std::string> carriers = {"tcp", "udp"};
  if (argc > 3) carriers = {argv[3]};
  for (const std::string& carrier : carriers) {
    for (int n : {1, threads}) {
      Round r = run(server, carrier, logins, n, round++);
      int attempts = r.ok + r.failed;
      std::printf(
          "%s, %d dialing task(s): %d logins, %d failed, %.0f logins/s "
          "(per login: handshake %.1f ms, login exchange %.1f ms)\n",
          carrier.c_str(), n, r.ok, r.failed, r.ok / r.seconds,
          attempts ? r.dial_seconds * 1000 / attempts : 0.0,
          r.ok ? r.login_seconds * 1000 / r.ok : 0.0);
      if (r.ok)
        std::printf("  server's resident memory per logged-in device: %.1f KiB\n",
                    static_cast<double>(r.resident_kib) / r.ok);
      if (!r.first_error.empty()) std::printf("  first failure: %s\n", r.first_error.c_str());
    }
  }
  return 0;
}
