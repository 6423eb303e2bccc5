#include "coordinator/deployment_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
                    field("PostgreSQLConnections", &C::PostgreSQLConnections)};
}

namespace {

constexpr int kCertificateDays = 3650;
constexpr mode_t kSecret = 0600;
constexpr mode_t kPublic = 0644;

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

Error write(const std::string& dir, std::string_view name, std::string_view text, mode_t mode) {
  return core::WriteFileAtomic(path(dir, name), core::as_bytes(text), mode,
                               "." + std::string(name) + "-");
}

core::Result<std::string> read_text(const std::string& dir, std::string_view name) {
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
  return core::ed25519_key_from_seed(*seed);
}

Error new_key(const std::string& dir, std::string_view name) {
  auto seed = core::random_bytes(core::kEd25519SeedSize);
  if (!seed) return seed.error();
  return write(dir, name, core::hex_encode(*seed) + "\n", kSecret);
}

}  // namespace

Error InitDeployment(const std::string& dir, const std::string& listen,
                     const std::string& address) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::System("create " + dir, errno);
  struct stat st {};
  if (::stat(path(dir, "config.json").c_str(), &st) == 0)
    return Error::New(dir + " already holds a deployment");
  ServerConfig config;
  config.Listen = listen;
  if (auto hp = core::SplitHostPort(listen); !hp) return hp.error();
  config.Address = address;
  if (config.Address.empty()) {
    auto hp = core::SplitHostPort(listen);
    config.Address = core::JoinHostPort(
        hp->host.empty() || hp->host == "0.0.0.0" ? "127.0.0.1" : hp->host, hp->port);
  }
  auto key = core::random_bytes(32);
  if (!key) return key.error();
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
  return write(dir, "deployment.json", AgentDeploymentJSON(*loaded) + "\n", kPublic);
}

core::Result<LoadedDeployment> LoadDeployment(const std::string& dir) {
  LoadedDeployment d;
  d.dir = dir;
  auto config = read_text(dir, "config.json");
  if (!config) return config.error();
  if (auto e = core::json::Decode(*config, d.config)) return Error::Wrap("config.json", e);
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

Error SignDirectory(const LoadedDeployment& d, int days) {
  serverlist::Directory dir;
  dir.Version = 1;
  if (d.directory) {
    serverlist::Directory previous;
    if (!core::json::Decode(core::as_text(d.directory->Envelope.Payload), previous))
      dir.Version = previous.Version + 1;
  }
  auto now = serverlist::unixSeconds(std::chrono::system_clock::now());
  dir.IssuedAt = now;
  dir.ExpiresAt = now + std::int64_t(days) * 86400;
  std::vector<std::string> protocols = {"tcp", "udp"};
  if (d.config.GRE) protocols.push_back("gre");
  dir.Servers.push_back({"main", d.config.Address, core::hex_encode(d.fingerprint), protocols});
  protocol::ServerDirectory sd;
  std::string payload = core::json::Encode(dir);
  sd.Envelope.Payload = core::to_bytes(payload);
  auto sig = core::ed25519_sign(d.directory_key, serverlist::SignedMessage(sd.Envelope.Payload));
  if (!sig) return sig.error();
  sd.Envelope.Signature = std::move(*sig);
  sd.Trust.assign(d.directory_key.begin() + 32, d.directory_key.end());
  // Check it the way a client will before handing it out.
  if (auto v = serverlist::Verify(sd.Envelope, sd.Trust, {}, std::chrono::system_clock::now()); !v)
    return Error::Wrap("issued directory does not verify", v.error());
  return write(d.dir, "directory.json", core::json::EncodeIndented(sd) + "\n", kPublic);
}

StoreConfig StoreConfigOf(const LoadedDeployment& d) {
  StoreConfig s;
  s.engine = d.config.Store;
  s.path = path(d.dir, "coordinator.db");
  s.postgres.connection = d.config.PostgreSQL;
  s.postgres.connections =
      static_cast<std::size_t>(std::max<std::int64_t>(1, d.config.PostgreSQLConnections));
  return s;
}

std::string AgentDeploymentJSON(const LoadedDeployment& d) {
  return core::json::EncodeIndented(
      AgentDeployment{d.config.Address, core::hex_encode(d.fingerprint), d.config.DeploymentKey});
}

}  // namespace velmor::coordinator
