// The coordinator as several servers of one deployment over PostgreSQL, beside one server:
//   coordinator_cluster_bench logins [devices] [dialers]   logins per second: one server on
//       SQLite, one on PostgreSQL, three on PostgreSQL (dialers spread over the servers); each
//       device logs in over pinned TLS as the engine does and stays connected to the round's end
//   coordinator_cluster_bench idle [devices] [servers]     resident memory per idle device on
//       each server, devices spread evenly; the devices' side runs in several processes, since a
//       process here may hold 20000 descriptors and a device's connection takes two. A server
//       holds each connection with two as well (the socket and the eventfd that wakes it), so
//       here one server serves at most about 9,900 devices: more devices need more servers.
//       The address plan (10.204.0.0/16) holds 65,024 devices per deployment, and a login into
//       a nearly full pool reads every used address: keep the devices well below that
// Servers, their database and the dialing clients share this machine's cores, so the figures
// include the clients' handshakes and signatures and PostgreSQL's own work. The PostgreSQL
// server is a throwaway one (no fsync), as in the tests.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Idle devices send a keepalive this often, as agents do; the servers close one silent for 90 s.
constexpr int kKeepaliveMs = 20000;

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
      auto keepalive = Clock::now() + std::chrono::milliseconds(kKeepaliveMs);
      for (std::size_t i = d; i < logins.size(); i += dialers) {
        // A long round would outlast the servers' patience with its first devices.
        if (Clock::now() >= keepalive) {
          for (std::size_t j = d; j < i; j += dialers)
            if (clients[j].wire) (void)clients[j].wire->Send(protocol::kFrameKeepalive, {});
          keepalive = Clock::now() + std::chrono::milliseconds(kKeepaliveMs);
        }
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

// Where the cores went: the servers' processes, the database's, and this process (the
// clients' handshakes and signatures).
struct Cpu {
  double servers = 0, database = 0, clients = 0;
  Cpu operator-(const Cpu& o) const {
    return {servers - o.servers, database - o.database, clients - o.clients};
  }
};

Cpu cpu_now(const ServedCluster& cluster, const coordinator::testing::PostgresCluster& pg) {
  Cpu c;
  for (int i = 0; i < cluster.Servers(); ++i) c.servers += cluster.CpuSeconds(i);
  c.database = coordinator::bench::FamilyCpuSeconds(pg.Pid());
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  c.clients = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
              double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  return c;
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
    const Cpu before = cpu_now(cluster, pg);
    auto clients = log_in_all(cluster, l, dialers, r);
    const Cpu spent = cpu_now(cluster, pg) - before;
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
    const double per = 1000.0 / std::max(1, r.ok.load());
    std::printf(
        "  CPU per login: servers %.2f ms, PostgreSQL %.2f ms, clients %.2f ms; the servers' "
        "share of the machine's 2 cores' wall time %.0f%%\n",
        spent.servers * per, spent.database * per, spent.clients * per,
        100.0 * spent.servers / (r.seconds * 2));
    std::fflush(stdout);
  }
  return 0;
}

// Devices per process of the devices' side: two descriptors each, under the 20000 allowed.
constexpr int kDevicesPerClientProcess = 8000;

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

// Established TCP connections whose local end is one of the servers' ports: the devices still
// served (a server closes a session it finds silent), read from the kernel's table.
long established_to(const ServedCluster& cluster) {
  std::set<unsigned> ports;
  for (int i = 0; i < cluster.Servers(); ++i) {
    const std::string& a = cluster.Address(i);
    ports.insert(static_cast<unsigned>(std::stoul(a.substr(a.rfind(':') + 1))));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  long n = 0;
  while (std::getline(table, line)) {
    char local[64] = {}, remote[64] = {};
    unsigned state = 0;
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
    const char* colon = std::strrchr(local, ':');
    if (state == 1 && colon && ports.count(std::stoul(colon + 1, nullptr, 16))) ++n;
  }
  return n;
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
  std::printf("connections the servers hold at the measurement: %ld\n", established_to(cluster));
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
