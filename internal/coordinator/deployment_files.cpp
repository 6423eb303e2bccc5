/*
 * Creates, copies and loads the folder that holds a deployment: config.json, the TLS certificate
 * and key, the receipt and directory signing keys, the signed directory and deployment.json for
 * agents. InitDeployment and JoinDeployment both write the folder, reload it through
 * LoadDeployment and, when the store is PostgreSQL, register the server there. SignDirectory
 * builds a new server list, signs it, checks it and hands it to every server through the store.
 * The helpers that need the store open a fresh Store each time and return early for any engine
 * other than postgresql.
 */
#include "coordinator/deployment_files.h"

#include <algorithm>
#include <chrono>

#include "coordinator/self_signed.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/json.h"
#include "core/net.h"
#include "serverlist/directory.h"
#include "serverlist/envelope.h"
#include "serverlist/verify.h"

namespace velmor::coordinator {

using core::Error;

// The JSON keys equal the member names, so config.json must use exactly these spellings.
constexpr auto json_fields(std::type_identity<ServerConfig>) {
  using core::json::field;
  using C = ServerConfig;
  return std::tuple{field("Listen", &C::Listen),
                    field("Address", &C::Address),
                    field("DeploymentKey", &C::DeploymentKey),
                    field("GRE", &C::GRE),
                    field("PoolFirst", &C::PoolFirst),
                    field("PoolLast", &C::PoolLast),
                    field("NetworksPerDevice", &C::NetworksPerDevice),
                    field("MembersPerNetwork", &C::MembersPerNetwork),
                    field("NetworksTotal", &C::NetworksTotal),
                    field("LoginsPerMinutePerSource", &C::LoginsPerMinutePerSource),
                    field("ActionsPerMinute", &C::ActionsPerMinute),
                    field("MaxSessions", &C::MaxSessions),
                    field("Store", &C::Store),
                    field("PostgreSQL", &C::PostgreSQL),
                    field("PostgreSQLConnections", &C::PostgreSQLConnections),
                    field("ServerID", &C::ServerID),
                    field("LinkListen", &C::LinkListen),
                    field("LinkAddress", &C::LinkAddress)};
}

namespace {

// Days of validity for the self-signed certificate, about ten years.
constexpr int kCertificateDays = 3650;
// The owner-only mode covers the TLS key, both signing keys and config.json, which holds the
// DeploymentKey; the certificate, directory.json and deployment.json are readable by everyone.
constexpr core::FileMode kSecret = 0600;
constexpr core::FileMode kPublic = 0644;

struct AgentDeployment {
  std::string Address, Fingerprint, Key;
};
constexpr auto json_fields(std::type_identity<AgentDeployment>) {
  using core::json::field;
  return std::tuple{field("Address", &AgentDeployment::Address),
                    field("Fingerprint", &AgentDeployment::Fingerprint),
                    field("Key", &AgentDeployment::Key)};
}

std::string path(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// The temporary file's name is the target's name after a dot and before a dash, e.g.
// .config.json-.
Error write(const std::string& dir, std::string_view name, std::string_view text,
            core::FileMode mode) {
  return core::WriteFileAtomic(path(dir, name), core::as_bytes(text), mode,
                               "." + std::string(name) + "-");
}

core::Result<std::string> read_text(const std::string& dir, std::string_view name) {
  // Every file read through this helper is capped at 1 MiB.
  auto data = core::ReadFile(path(dir, name), 1 << 20);
  if (!data) return data.error();
  return std::string(core::as_text(*data));
}

// A key file holds the 32-byte Ed25519 seed as hex.
core::Result<core::Bytes> read_key(const std::string& dir, std::string_view name) {
  auto text = read_text(dir, name);
  if (!text) return text.error();
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  auto seed = core::hex_decode(*text);
  if (!seed || seed->size() != core::kEd25519SeedSize)
    return Error::New(path(dir, name) + ": not an Ed25519 key");
  // The seed is expanded to the 64-byte form, whose last 32 bytes are the public key that
  // ReceiptSigner and SignDirectory take from it.
  return core::ed25519_key_from_seed(*seed);
}

Error new_key(const std::string& dir, std::string_view name) {
  auto seed = core::random_bytes(core::kEd25519SeedSize);
  if (!seed) return seed.error();
  return write(dir, name, core::hex_encode(*seed) + "\n", kSecret);
}

}  // namespace

std::string AdvertisedAddress(const std::string& listen) {
  auto hp = core::SplitHostPort(listen);
  if (!hp) return listen;
  return core::JoinHostPort(hp->host.empty() || hp->host == "0.0.0.0" ? "127.0.0.1" : hp->host,
                            hp->port);
}

namespace {

Error new_folder(const std::string& dir) {
  // A folder that already holds config.json is refused, so an existing deployment is never
  // overwritten.
  if (auto e = core::MakeDirectory(dir, 0700)) return Error::System("create " + dir, e.code());
  if (core::PathExists(path(dir, "config.json")))
    return Error::New(dir + " already holds a deployment");
  return {};
}

// As the signed directory requires of a server's ID.
bool valid_server_id(std::string_view id) {
  // Example: "eu-1" passes; "EU_1", an empty ID or one of 65 characters fails.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// This server's part of the settings: where it listens, what agents and other servers dial.
Error place_server(ServerConfig& config, const std::string& listen, const std::string& address,
                   const ClusterOptions& cluster) {
  // The listen address must split into host and port; when no address is given, the advertised
  // address is derived from it.
  if (auto hp = core::SplitHostPort(listen); !hp) return hp.error();
  config.Listen = listen;
  config.Address = address.empty() ? AdvertisedAddress(listen) : address;
  // Only a non-empty PostgreSQL setting switches the store; otherwise the config keeps the Store
  // it already had.
  if (!cluster.postgresql.empty()) {
    config.Store = "postgresql";
    config.PostgreSQL = cluster.postgresql;
  }
  config.ServerID = cluster.server_id.empty() ? "main" : cluster.server_id;
  if (!valid_server_id(config.ServerID)) return Error::New("server ID: 1 to 64 of a-z, 0-9 and -");
  config.LinkListen = cluster.link_listen;
  config.LinkAddress = cluster.link_address;
  if (!config.LinkListen.empty())
    if (auto hp = core::SplitHostPort(config.LinkListen); !hp) return hp.error();
  return {};
}

// Records the server in a shared store; an ID that another server holds is refused.
Error register_server(const LoadedDeployment& d, bool joining) {
  // Registration only matters for a store shared between servers; for any other engine it does
  // nothing.
  if (d.config.Store != "postgresql") return {};
  auto store = Store::Open(StoreConfigOf(d));
  if (!store) return store.error();
  const ServerConfig& c = d.config;
  // With no configured link address, the link listener's address is advertised, with an
  // unspecified host turned into 127.0.0.1.
  std::string link = c.LinkAddress.empty() && !c.LinkListen.empty()
                         ? AdvertisedAddress(c.LinkListen)
                         : c.LinkAddress;
  return (*store)->Atomically([&](Store::Tx& tx) -> Error {
    auto servers = tx.Servers();
    if (!servers) return servers.error();
    // Only a join checks for an existing row with the same ID; a fresh init registers without that
    // check.
    for (const auto& s : *servers)
      if (joining && s.id == c.ServerID)
        return Error::New("the deployment already has a server \"" + c.ServerID + "\"");
    return tx.RegisterServer({c.ServerID, c.Address, link, 0});
  });
}

}  // namespace

Error InitDeployment(const std::string& dir, const std::string& listen, const std::string& address,
                     const ClusterOptions& cluster) {
  // config.json must exist before LoadDeployment can read the folder back. deployment.json is
  // written last, from the loaded folder, so its fingerprint is computed from the certificate
  // actually on disk.
  if (auto e = new_folder(dir)) return e;
  ServerConfig config;
  if (auto e = place_server(config, listen, address, cluster)) return e;
  auto key = core::random_bytes(32);
  if (!key) return key.error();
  // The deployment key is 32 random bytes kept as hex; agents receive it in deployment.json.
  config.DeploymentKey = core::hex_encode(*key);

  auto cert = MakeSelfSignedCertificate(kCertificateDays);
  if (!cert) return cert.error();
  if (auto e = write(dir, "tls.key", cert->key, kSecret)) return e;
  if (auto e = write(dir, "tls.crt", cert->certificate, kPublic)) return e;
  if (auto e = new_key(dir, "receipt.key")) return e;
  if (auto e = new_key(dir, "directory.key")) return e;
  if (auto e = write(dir, "config.json", core::json::EncodeIndented(config) + "\n", kSecret))
    return e;
  auto loaded = LoadDeployment(dir);
  if (!loaded) return loaded.error();
  if (auto e = register_server(*loaded, false)) return e;
  return write(dir, "deployment.json", AgentDeploymentJSON(*loaded) + "\n", kPublic);
}

Error JoinDeployment(const std::string& from, const std::string& dir, const std::string& listen,
                     const std::string& address, const ClusterOptions& cluster) {
  auto source = LoadDeployment(from);
  if (!source) return source.error();
  if (source->config.Store != "postgresql")
    return Error::New(from +
                      " keeps its state in SQLite, which one server uses alone: set \"Store\" "
                      "to \"postgresql\" with \"PostgreSQL\" connection settings first");
  if (auto e = new_folder(dir)) return e;
  ServerConfig config = source->config;
  ClusterOptions placed = cluster;
  // Clearing the option keeps the PostgreSQL settings copied from the source config; place_server
  // then changes only the listen and dial addresses, the server ID and the link settings.
  placed.postgresql.clear();  // the deployment's own store
  if (auto e = place_server(config, listen, address, placed)) return e;
  // The same certificate and keys: agents pin one fingerprint, receipts and directories verify
  // on every server.
  for (auto [name, mode] : {std::pair{"tls.key", kSecret},
                            {"tls.crt", kPublic},
                            {"receipt.key", kSecret},
                            {"directory.key", kSecret}}) {
    auto text = read_text(from, name);
    if (!text) return text.error();
    if (auto e = write(dir, name, *text, mode)) return e;
  }
  if (auto e = write(dir, "config.json", core::json::EncodeIndented(config) + "\n", kSecret))
    return e;
  auto loaded = LoadDeployment(dir);
  if (!loaded) return loaded.error();
  if (auto e = register_server(*loaded, true)) return e;
  return write(dir, "deployment.json", AgentDeploymentJSON(*loaded) + "\n", kPublic);
}

core::Result<LoadedDeployment> LoadDeployment(const std::string& dir) {
  LoadedDeployment d;
  d.dir = dir;
  auto config = read_text(dir, "config.json");
  if (!config) return config.error();
  if (auto e = core::json::Decode(*config, d.config)) return Error::Wrap("config.json", e);
  // A config without a DeploymentKey is refused at load time instead of at first use.
  if (d.config.DeploymentKey.empty()) return Error::New("config.json: no DeploymentKey");
  auto cert = read_text(dir, "tls.crt");
  if (!cert) return cert.error();
  d.certificate_pem = std::move(*cert);
  auto key = read_text(dir, "tls.key");
  if (!key) return key.error();
  d.key_pem = std::move(*key);
  auto fingerprint = CertificateFingerprint(d.certificate_pem);
  if (!fingerprint) return fingerprint.error();
  d.fingerprint = std::move(*fingerprint);
  auto receipt = read_key(dir, "receipt.key");
  if (!receipt) return receipt.error();
  d.receipt_key = std::move(*receipt);
  auto directory = read_key(dir, "directory.key");
  if (!directory) return directory.error();
  d.directory_key = std::move(*directory);
  // directory.json is optional: a missing file leaves d.directory empty, while any other read
  // error or undecodable content fails the load.
  auto signed_directory = core::ReadFile(path(dir, "directory.json"), 1 << 20);
  if (signed_directory) {
    protocol::ServerDirectory sd;
    if (auto e = core::json::Decode(core::as_text(*signed_directory), sd))
      return Error::Wrap("directory.json", e);
    d.directory = std::move(sd);
  } else if (!signed_directory.error().has_code(ENOENT)) {
    return signed_directory.error();
  }
  return d;
}

namespace {

// The servers a directory names: this one alone, or every one that a shared store knows.
core::Result<std::vector<std::pair<std::string, std::string>>> deployment_servers(
    const LoadedDeployment& d) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a shared store the directory names this server alone.
  if (d.config.Store != "postgresql") {
    out.emplace_back(d.config.ServerID, d.config.Address);
    return out;
  }
  auto store = Store::Open(StoreConfigOf(d));
  if (!store) return store.error();
  Error e = (*store)->Atomically([&](Store::Tx& tx) -> Error {
    auto servers = tx.Servers();
    if (!servers) return servers.error();
    // Clearing first keeps the list from doubling if the transaction body runs again.
    out.clear();
    for (const auto& s : *servers) out.emplace_back(s.id, s.address);
    return {};
  });
  if (e) return e;
  // An empty server table falls back to this server, so a directory never lists no server at all.
  if (out.empty()) out.emplace_back(d.config.ServerID, d.config.Address);
  return out;
}

struct StoredDirectory {
  std::uint64_t version = 0;
};

// The version of the directory in a shared store, so that one signed from another server's
// folder still grows.
core::Result<StoredDirectory> stored_directory(const LoadedDeployment& d) {
  StoredDirectory out;
  if (d.config.Store != "postgresql") return out;
  auto store = Store::Open(StoreConfigOf(d));
  if (!store) return store.error();
  std::string document;
  Error e = (*store)->Atomically([&](Store::Tx& tx) -> Error {
    auto doc = tx.Directory();
    if (!doc) return doc.error();
    document = std::move(*doc);
    return {};
  });
  if (e) return e;
  protocol::ServerDirectory sd;
  serverlist::Directory previous;
  // If the stored document or its payload fails to decode, version stays 0 and the stored copy has
  // no effect on the numbering.
  if (!document.empty() && !core::json::Decode(document, sd) &&
      !core::json::Decode(core::as_text(sd.Envelope.Payload), previous))
    out.version = previous.Version;
  return out;
}

// Hands the directory to every server: stored, and a notice that it changed.
Error share_directory(const LoadedDeployment& d, const std::string& document) {
  if (d.config.Store != "postgresql") return {};
  auto store = Store::Open(StoreConfigOf(d));
  if (!store) return store.error();
  return (*store)->Atomically([&](Store::Tx& tx) -> Error {
    if (auto e = tx.SaveDirectory(document)) return e;
    // The notice's Server is empty, and server IDs are never empty, so no server ignores it as its
    // own; every server reloads the stored directory.
    return tx.Publish(R"({"Kind":"directory","Server":""})");
  });
}

}  // namespace

Error SignDirectory(const LoadedDeployment& d, int days) {
  auto stored = stored_directory(d);
  if (!stored) return stored.error();
  serverlist::Directory dir;
  dir.Version = 1;
  if (d.directory) {
    serverlist::Directory previous;
    if (!core::json::Decode(core::as_text(d.directory->Envelope.Payload), previous))
      dir.Version = previous.Version + 1;
  }
  auto now = serverlist::unixSeconds(std::chrono::system_clock::now());
  dir.IssuedAt = now;
  // Example: 30 days gives an expiry 2,592,000 seconds after IssuedAt.
  dir.ExpiresAt = now + std::int64_t(days) * 86400;
  std::vector<std::string> protocols = {"tcp", "udp"};
  if (d.config.GRE) protocols.push_back("gre");
  auto servers = deployment_servers(d);
  if (!servers) return servers.error();
  for (const auto& [id, address] : *servers)
    dir.Servers.push_back({id, address, core::hex_encode(d.fingerprint), protocols});
  dir.Version = std::max(dir.Version, stored->version + 1);
  protocol::ServerDirectory sd;
  std::string payload = core::json::Encode(dir);
  sd.Envelope.Payload = core::to_bytes(payload);
  auto sig = core::ed25519_sign(d.directory_key, serverlist::SignedMessage(sd.Envelope.Payload));
  if (!sig) return sig.error();
  sd.Envelope.Signature = std::move(*sig);
  // The trust key is the public half of the directory key and travels with the envelope.
  sd.Trust.assign(d.directory_key.begin() + 32, d.directory_key.end());
  // Check it the way a client will before handing it out.
  if (auto v = serverlist::Verify(sd.Envelope, sd.Trust, {}, std::chrono::system_clock::now()); !v)
    return Error::Wrap("issued directory does not verify", v.error());
  // The directory is stored and announced before the local file is written, so if sharing fails
  // directory.json stays as it was.
  if (auto e = share_directory(d, core::json::Encode(sd))) return e;
  return write(d.dir, "directory.json", core::json::EncodeIndented(sd) + "\n", kPublic);
}

StoreConfig StoreConfigOf(const LoadedDeployment& d) {
  StoreConfig s;
  s.engine = d.config.Store;
  s.path = path(d.dir, "coordinator.db");
  s.postgres.connection = d.config.PostgreSQL;
  // A configured connection count below 1 becomes 1.
  s.postgres.connections =
      static_cast<std::size_t>(std::max<std::int64_t>(1, d.config.PostgreSQLConnections));
  return s;
}

std::string AgentDeploymentJSON(const LoadedDeployment& d) {
  // deployment.json carries the address agents dial, the certificate fingerprint as hex and the
  // deployment key.
  return core::json::EncodeIndented(
      AgentDeployment{d.config.Address, core::hex_encode(d.fingerprint), d.config.DeploymentKey});
}

}  // namespace velmor::coordinator
