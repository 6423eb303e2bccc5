// The coordinator as several servers of one deployment over PostgreSQL, beside one server:
//   coordinator_cluster_bench logins [devices] [dialers]   logins per second: one server on
//       SQLite, one on PostgreSQL, three on PostgreSQL (dialers spread over the servers); each
//       device logs in over pinned TLS as the engine does and stays connected to the round's end
//   coordinator_cluster_bench idle [devices] [servers]     resident memory per idle device on
//       each server, devices spread evenly; the devices' side runs in several processes, since a
//       process here may hold 20000 descriptors and a device's connection takes two
// Servers, their database and the dialing clients share this machine's cores, so the figures
// include the clients' handshakes and signatures and PostgreSQL's own work. The PostgreSQL
// server is a throwaway one (no fsync), as in the tests.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "served_cluster.h"

namespace {

using namespace velmor;
using coordinator::bench::ServedCluster;
using coordinator::testing::Client;
using coordinator::testing::Login;
using Clock = std::chrono::steady_clock;

void raise_descriptor_limit() {
  rlimit files{1 << 20, 1 << 20};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

struct Round {
  std::atomic<int> ok{0}, failed{0};
  std::mutex mu;
  std::string first_error;
  double seconds = 0;
};

// Logs in every device, dialer d taking devices d, d + dialers, …, each to server i mod n.
std::vector<Client> log_in_all(const ServedCluster& cluster, const std::vector<Login>& logins,
                               int dialers, Round& r) {
  std::vector<Client> clients(logins.size());
  std::vector<std::thread> tasks;
  auto start = Clock::now();
  for (int d = 0; d < dialers; ++d)
    tasks.emplace_back([&, d] {
      for (std::size_t i = d; i < logins.size(); i += dialers) {
        auto t = cluster.Dial(static_cast<int>(i % cluster.Servers()));
        std::string why;
        if (t) {
          clients[i] = coordinator::testing::ConnectOver(std::move(t->conn), logins[i]);
          if (clients[i].info.ID.empty()) why = "refused: " + clients[i].refusal;
        } else {
          why = t.error().text();
        }
        if (why.empty()) {
          ++r.ok;
          continue;
        }
        ++r.failed;
        std::lock_guard lock(r.mu);
        if (r.first_error.empty()) r.first_error = why;
      }
    });
  for (auto& t : tasks) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return clients;
}

std::vector<Login> new_logins(const ServedCluster& cluster, int devices) {
  std::vector<Login> out;
  out.reserve(devices);
  for (int i = 0; i < devices; ++i) out.push_back(cluster.NewLogin("pc" + std::to_string(i)));
  return out;
}

int logins(coordinator::testing::PostgresCluster& pg, int devices, int dialers) {
  struct Setup {
    const char* what;
    int servers;
    bool postgres;
  };
  for (const Setup& s :
       {Setup{"1 server, SQLite", 1, false}, Setup{"1 server, PostgreSQL", 1, true},
        Setup{"3 servers, PostgreSQL", 3, true}}) {
    ServedCluster cluster(s.postgres ? &pg : nullptr, s.servers);
    auto l = new_logins(cluster, devices);
    Round r;
    auto clients = log_in_all(cluster, l, dialers, r);
    // Whatever the interleaving over the servers, no address went to two devices.
    std::set<std::string> addresses;
    for (const auto& c : clients)
      if (!c.info.IP.empty()) addresses.insert(c.info.IP);
    std::printf(
        "%-22s %5d logins, %d refused or failed, %.1f s: %.0f logins/s; %zu addresses "
        "given twice\n",
        s.what, r.ok.load(), r.failed.load(), r.seconds, r.ok / r.seconds,
        static_cast<std::size_t>(r.ok) - addresses.size());
    if (!r.first_error.empty()) std::printf("  first failure: %s\n", r.first_error.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// Devices per process of the devices' side: two descriptors each, under the 20000 allowed.
constexpr int kDevicesPerClientProcess = 8000;
constexpr int kKeepaliveMs = 20000;

struct Share {
  int ok = 0, failed = 0;
};

// Logs in `devices` from a child process that keeps them connected until `hold` closes; what it
// achieved comes back on a pipe. Returns the child.
pid_t log_in_apart(const ServedCluster& cluster, int devices, int first, int* result,
                   const int hold[2]) {
  int out[2];
  if (::pipe(out) != 0) std::exit(2);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::close(hold[1]);  // so that the parent's close is the end of the hold
    std::vector<Login> logins;
    for (int i = 0; i < devices; ++i)
      logins.push_back(cluster.NewLogin("pc" + std::to_string(first + i)));
    Round r;
    auto clients = log_in_all(cluster, logins, 8, r);
    Share s{r.ok, r.failed};
    [[maybe_unused]] auto n = ::write(out[1], &s, sizeof s);
    // Idle as agents are: a keepalive every 20 s, until the parent is done measuring.
    for (;;) {
      pollfd p{hold[0], POLLIN, 0};
      if (::poll(&p, 1, kKeepaliveMs) != 0) break;
      for (auto& c : clients)
        if (c.wire) (void)c.wire->Send(protocol::kFrameKeepalive, {});
    }
    ::_exit(0);
  }
  ::close(out[1]);
  *result = out[0];
  return child;
}

int idle(coordinator::testing::PostgresCluster& pg, int devices, int servers) {
  ServedCluster cluster(&pg, servers);
  std::vector<long> before;
  for (int i = 0; i < servers; ++i) before.push_back(cluster.ResidentKiB(i));
  int hold[2];
  if (::pipe(hold) != 0) return 2;
  std::vector<std::pair<pid_t, int>> children;
  auto start = Clock::now();
  for (int first = 0; first < devices; first += kDevicesPerClientProcess) {
    int result = -1;
    pid_t p = log_in_apart(cluster, std::min(kDevicesPerClientProcess, devices - first), first,
                           &result, hold);
    children.emplace_back(p, result);
  }
  ::close(hold[0]);
  Round r;
  for (auto [pid, result] : children) {
    Share s;
    if (::read(result, &s, sizeof s) == sizeof s) {
      r.ok += s.ok;
      r.failed += s.failed;
    }
    ::close(result);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Logins are answered before the pushes and notices they cause settle.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("%d idle devices over %d servers (%d refused or failed), logged in at %.0f/s\n",
              r.ok.load(), servers, r.failed.load(), r.ok / r.seconds);
  if (!r.first_error.empty()) std::printf("  first failure: %s\n", r.first_error.c_str());
  long total = 0;
  for (int i = 0; i < servers; ++i) {
    long grown = cluster.ResidentKiB(i) - before[i];
    total += grown;
    double here = double(r.ok) / servers;
    std::printf("server %d: resident %+ld KiB, %.1f KiB per device it serves\n", i, grown,
                grown / here);
  }
  std::printf("all servers: %.1f KiB per device (each server also knows the others' devices)\n",
              double(total) / r.ok);
  std::fflush(stdout);
  ::close(hold[1]);
  for (auto [pid, result] : children) ::waitpid(pid, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "logins";
  raise_descriptor_limit();
  if (auto missing = coordinator::testing::PostgresCluster::MissingPrerequisite();
      !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  auto pg = coordinator::testing::PostgresCluster::Start();
  if (!pg) {
    std::fprintf(stderr, "postgresql: %s\n", pg.error().text().c_str());
    return 2;
  }
  if (mode == "logins")
    return logins(**pg, argc > 2 ? std::atoi(argv[2]) : 600, argc > 3 ? std::atoi(argv[3]) : 12);
  if (mode == "idle")
    return idle(**pg, argc > 2 ? std::atoi(argv[2]) : 30000, argc > 3 ? std::atoi(argv[3]) : 3);
  std::fprintf(stderr,
               "usage: coordinator_cluster_bench logins|idle [devices] [dialers|servers]\n");
  return 2;
}
