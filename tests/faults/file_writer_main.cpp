// A program that writes one persisted file over and over through the product's own code, so that
// the fault tests can kill it at any moment. It prints "ready" once it is about to write, and
// after each write has returned the write's number on a line of its own (flushed), so the test
// knows what the file held when the kill came.
//
//   velmor_fault_writer KIND DIR FIRST COUNT
//
// KIND and what write number N puts in the file (under DIR):
//   preferences  Orvantis/device/preferences.json through UpdatePreferences, Name "w<N>" (DIR is
//                the data root, as the agent's -data-root)
//   identity     identity.dat through identity::Rotate; prints N and the new device ID
//   allocation   server-directory.json.allocation through the engine's saveAllocation, a
//                receipt whose payload is "receipt-<N>"
//   directory    server-directory.json through the directory store, signed version N
//   database     coordinator.db through the coordinator's store, network "lab" renamed "n<N>"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "coordinator/actions.h"
#include "coordinator/store.h"
#include "core/crypto.h"
#include "core/json.h"
#include "desktop/client.h"
#include "settings/preferences.h"
#include "fault_files.h"
#include "identity/identity.h"
#include "serverlist/store.h"

namespace velmor::faults {
namespace {

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

void done(long n, const std::string& extra = {}) {
  std::printf("%ld%s%s\n", n, extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
}

int fail(const core::Error& e) {
  std::fprintf(stderr, "write failed: %s\n", e.text().c_str());
  return 1;
}

int writePreferences(const std::string& root, long first, long count) {
  ::setenv("ProgramData", root.c_str(), 1);
  ready();
  for (long n = first; n < first + count; ++n) {
    auto r = settings::UpdatePreferences([&](settings::Preferences& p) {
      p.Name = "w" + std::to_string(n);
      return core::Error();
    });
    if (r.error) return fail(r.error);
    done(n);
  }
  return 0;
}

int writeIdentity(const std::string& dir, long first, long count) {
  ::setenv("ProgramData", dir.c_str(), 1);  // the machine secret that seals it lives there
  ready();
  for (long n = first; n < first + count; ++n) {
    auto key = identity::Rotate(dir + "/identity.dat");
    if (!key) return fail(key.error());
    done(n, deviceID(*key));
  }
  return 0;
}

int writeAllocation(const std::string& dir, long first, long count) {
  desktop::Client engine;
  const desktop::Options options = allocationOptions(dir);
  ready();
  for (long n = first; n < first + count; ++n) {
    if (auto e = engine.saveAllocation(receipt(n), options)) return fail(e);
    done(n);
  }
  return 0;
}

int writeDirectory(const std::string& dir, long first, long count) {
  auto store = serverlist::OpenStore(dir + "/" + std::string(serverlist::kCacheFileName),
                                     kDirectoryNamespace);
  if (!store) return fail(store.error());
  ready();
  for (long n = first; n < first + count; ++n) {
    if (auto e = (*store)->accept(directoryRoot(), std::chrono::system_clock::now(), true,
                                  signedDirectory(static_cast<std::uint64_t>(n))))
      return fail(e);
    done(n);
  }
  return 0;
}

int writeDatabase(const std::string& dir, long first, long count) {
  auto store = coordinator::Store::Open(dir + "/coordinator.db");
  if (!store) return fail(store.error());
  if (auto e = seedDatabase(**store)) return fail(e);
  ready();
  for (long n = first; n < first + count; ++n) {
    protocol::Action rename;
    rename.Op = "rename";
    rename.NetworkID = kNetworkID;
    rename.Name = "n" + std::to_string(n);
    auto applied = coordinator::ApplyAction(**store, {}, kOwnerID, rename);
    if (!applied) return fail(applied.error());
    if (!applied->result.Error.empty()) return fail(core::Error::New(applied->result.Error));
    done(n);
  }
  return 0;
}

}  // namespace
}  // namespace velmor::faults

int main(int argc, char** argv) {
  using namespace velmor::faults;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s KIND DIR FIRST COUNT\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1], dir = argv[2];
  const long first = std::atol(argv[3]), count = std::atol(argv[4]);
  if (kind == "preferences") return writePreferences(dir, first, count);
  if (kind == "identity") return writeIdentity(dir, first, count);
  if (kind == "allocation") return writeAllocation(dir, first, count);
  if (kind == "directory") return writeDirectory(dir, first, count);
  if (kind == "database") return writeDatabase(dir, first, count);
  std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
  return 2;
}
