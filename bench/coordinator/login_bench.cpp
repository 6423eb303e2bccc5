// Logins per second and resident memory per idle logged-in device, for an in-process
// coordinator over loopback TCP (the carrier-independent part of the server).
//   coordinator_bench [devices]      default 1000
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "resident.h"

int main(int argc, char** argv) {
  using namespace velmor::coordinator::testing;
  int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  char tmpl[] = "/tmp/velmor-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  velmor::coordinator::CoordinatorSettings settings;
  settings.logins_per_minute_per_source = devices + 10;
  {
    velmor::coordinator::StoreConfig store;
    store.path = dir + "/coordinator.db";
    Server server(store, settings);
    // Keys are made before timing: the benchmark measures the server, not key generation.
    std::vector<Login> logins(devices);
    for (int i = 0; i < devices; ++i) {
      logins[i].name = "pc" + std::to_string(i);
      logins[i].deployment_key = kDeploymentKey;
    }
    long before = velmor::coordinator::bench::ResidentKiB();
    std::vector<Client> clients;
    clients.reserve(devices);
    auto start = std::chrono::steady_clock::now();
    for (auto& l : logins) clients.push_back(Connect(server.address(), l));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int refused = 0;
    for (auto& c : clients) refused += !c.refusal.empty() || c.info.ID.empty();
    long after = velmor::coordinator::bench::ResidentKiB();
    // Client and server share this process: the client side holds one socket and one Wire per
    // device, which is counted too, so the figure is an upper bound for the server.
    std::printf("devices %d, refused %d\n", devices, refused);
    std::printf("logins per second (sequential, includes the client's work): %.0f\n",
                devices / seconds);
    std::printf("resident memory per logged-in device (server + test client): %.1f KiB\n",
                double(after - before) / devices);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
