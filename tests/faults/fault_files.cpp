/*
 * Reads back what the fault writer stored, through the product's own loaders, and builds the fixed
 * inputs that the writer and the readers share: keys from fixed seeds, the allocation options,
 * numbered receipts and signed directories. Each version reader parses the write number out of the
 * content the writer put there ("w<N>", "receipt-<N>", "n<N>" or the directory's version) and
 * returns 0 for the state before the first write. Because the writer and the readers call the same
 * builders, they agree on keys, file paths and namespace.
 */
#include "fault_files.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "core/crypto.h"
#include "core/json.h"
#include "desktop/client.h"
#include "settings/preferences.h"
#include "identity/identity.h"
#include "serverlist/directory.h"
#include "serverlist/store.h"

namespace velmor::faults {
namespace {

// Built once per process from a fixed seed, so the writer process and the reading test derive the
// same key; the bytes after the seed are its public half (see directoryRoot).
const core::Bytes& directoryKey() {
  static const core::Bytes key = *core::ed25519_key_from_seed(core::Bytes(32, 0x66));
  return key;
}

const core::Bytes& machineKey() {
  static const core::Bytes key = *core::ed25519_key_from_seed(core::Bytes(32, 0x67));
  return key;
}

// "<prefix><N>" as N.
core::Result<long> numberAfter(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size())
    return core::Error::New("unexpected content: " + text);
  char* end = nullptr;
  const long n = std::strtol(text.c_str() + prefix.size(), &end, 10);
  // A non-numeric tail leaves end short of the terminator.
  if (*end != '\0') return core::Error::New("unexpected content: " + text);
  return n;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Hashes the last 32 bytes of the key, so the key must be at least that long.
std::string deviceID(core::ByteView key) {
  return core::hex_encode(core::sha256(key.subspan(key.size() - 32)));
}

// The writer and allocationVersion must pass identical options, or the load looks in another place
// or under another key than the save.
desktop::Options allocationOptions(const std::string& dir) {
  desktop::Options o;
  o.DirectoryPath = dir + "/server-directory.json";
  o.catalogNamespace = kDirectoryNamespace;
  o.PrivateKey = machineKey();
  return o;
}

// The payload carries the write number, which allocationVersion parses back.
protocol::AllocationReceipt receipt(long n) {
  return protocol::AllocationReceipt{core::to_bytes("receipt-" + std::to_string(n)),
                                     core::Bytes(64, 7)};
}

core::Bytes directoryRoot() {
  return core::Bytes(directoryKey().begin() + core::kEd25519SeedSize, directoryKey().end());
}

// Issued an hour ago and valid for a day, so Current(now) at read time still accepts it; signed
// with directoryKey, whose public half directoryRoot hands to accept.
serverlist::Envelope signedDirectory(std::uint64_t v) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  serverlist::Directory d;
  d.Version = v;
  d.IssuedAt = now - 3600;
  d.ExpiresAt = now + 86400;
  d.Servers = {serverlist::Server{"eu-1", "198.51.100.7:443", std::string(64, 'a'), {"tcp"}}};
  serverlist::Envelope e;
  e.Payload = core::to_bytes(core::json::Encode(d));
  e.Signature = *core::ed25519_sign(directoryKey(), serverlist::SignedMessage(e.Payload));
  return e;
}

// Returns early when the network already exists, so the writer can be run again on the same folder
// without adding the owner or the network twice; all three inserts share one transaction.
core::Error seedDatabase(coordinator::Store& store) {
  return store.Atomically([](coordinator::Store::Tx& tx) -> core::Error {
    auto known = tx.NetworkByID(kNetworkID);
    if (!known) return known.error();
    if (*known) return {};
    if (auto e = tx.SaveDevice({kOwnerID, core::Bytes(32, 1), "owner", "10.204.0.1"})) return e;
    if (auto e = tx.CreateNetwork({kNetworkID, "lab", core::Bytes(16, 2), core::Bytes(32, 3)}))
      return e;
    return tx.AddMember(kNetworkID, kOwnerID, coordinator::kRoleOwner);
  });
}

// ProgramData must point at the data root before prefPath resolves the file; a missing file means
// no write has happened yet, so 0.
core::Result<long> preferencesVersion(const std::string& root) {
  ::setenv("ProgramData", root.c_str(), 1);
  const std::string path = settings::prefPath();
  if (!exists(path)) return 0;
  auto read = settings::ReadPreferences();
  if (read.error) return core::Error::Wrap("read preferences", read.error);
  return numberAfter(read.preferences.Name, "w");
}

core::Result<long> allocationVersion(const std::string& dir) {
  desktop::Client engine;
  auto stored = engine.loadAllocation(allocationOptions(dir));
  if (!stored) return core::Error::Wrap("read allocation", stored.error());
  if (!*stored) return 0;
  return numberAfter(std::string(core::as_text((*stored)->Payload)), "receipt-");
}

core::Result<long> directoryVersion(const std::string& dir) {
  auto store = serverlist::OpenStore(dir + "/" + std::string(serverlist::kCacheFileName),
                                     kDirectoryNamespace);
  if (!store) return core::Error::Wrap("open directory cache", store.error());
  auto current = (*store)->Current(std::chrono::system_clock::now());
  if (!current) return 0;
  return static_cast<long>(current->directory.Version);
}

// A present network must still have exactly its one member, the owner, otherwise the rename broke
// membership. The seeded name "lab", or no network at all, reads as 0.
core::Result<long> databaseVersion(const std::string& dir) {
  auto store = coordinator::Store::Open(dir + "/coordinator.db");
  if (!store) return core::Error::Wrap("open database", store.error());
  std::string name;
  core::Error e = (*store)->Atomically([&](coordinator::Store::Tx& tx) -> core::Error {
    auto network = tx.NetworkByID(kNetworkID);
    if (!network) return network.error();
    if (*network) name = (*network)->name;
    auto members = tx.Members(kNetworkID);
    if (!members) return members.error();
    if (*network && members->size() != 1) return core::Error::New("the owner is gone");
    return {};
  });
  if (e) return e;
  if (name.empty() || name == "lab") return 0;
  return numberAfter(name, "n");
}

core::Result<bool> preferencesDisabled(const std::string& root) {
  ::setenv("ProgramData", root.c_str(), 1);
  auto read = settings::ReadPreferences();
  if (read.error) return core::Error::Wrap("read preferences", read.error);
  return read.preferences.Disabled;
}

// Unlike the other readers, a missing file is an error rather than 0.
core::Result<std::string> identityID(const std::string& dir, const std::string& programData) {
  ::setenv("ProgramData", programData.c_str(), 1);
  const std::string path = dir + "/identity.dat";
  if (!exists(path)) return core::Error::New("no identity file");
  auto key = identity::Load(path);
  if (!key) return core::Error::Wrap("load identity", key.error());
  return deviceID(*key);
}

}  // namespace velmor::faults
