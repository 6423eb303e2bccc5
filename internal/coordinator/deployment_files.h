// A deployment on disk: the folder that `coordinator init` makes and `coordinator serve` runs.
//
//   config.json      the server's settings (0600)
//   tls.crt tls.key  the server certificate (0644) and its private key (0600)
//   receipt.key      Ed25519 key that signs allocation receipts (0600)
//   directory.key    Ed25519 key that signs server directories, the trust root (0600)
//   directory.json   the signed directory handed to clients, when one was issued (0644)
//   deployment.json  the values agents need: address, certificate fingerprint, key (0644)
//   coordinator.db   devices, networks and members
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/store.h"
#include "core/bytes.h"
#include "core/result.h"
#include "protocol/records.h"

namespace velmor::coordinator {

struct ServerConfig {
  std::string Listen = "0.0.0.0:7443";  // one host and port for every carrier
  std::string Address;                  // host:port that agents dial
  std::string DeploymentKey;            // 64 hex digits, sent by agents at login
  bool GRE = false;                     // QUIC over GRE too (needs raw sockets)
  std::string PoolFirst = "10.204.0.1";
  std::string PoolLast = "10.204.255.254";
  std::int64_t NetworksPerDevice = 64;
  std::int64_t MembersPerNetwork = 150;
  std::int64_t NetworksTotal = 100000;
  std::int64_t LoginsPerMinutePerSource = 30;
  std::int64_t ActionsPerMinute = 60;
  std::int64_t MaxSessions = 20000;
  // Where the state lives: "sqlite" (coordinator.db in the folder) or "postgresql", shared by
  // every server of the deployment through the libpq connection settings below.
  std::string Store = "sqlite";
  std::string PostgreSQL;
  std::int64_t PostgreSQLConnections = 8;
  // This server among the deployment's (its ID in the signed directory), and its link to the
  // others: where it listens and the host:port they dial (empty: derived from LinkListen).
  std::string ServerID = "main";
  std::string LinkListen;
  std::string LinkAddress;
};

// A deployment whose state lives in PostgreSQL, shared by several servers.
struct ClusterOptions {
  std::string postgresql;  // libpq connection settings; empty: SQLite, one server
  std::string server_id = "main";
  std::string link_listen;
  std::string link_address;
};

struct LoadedDeployment {
  std::string dir;
  ServerConfig config;
  std::string certificate_pem;
  std::string key_pem;
  core::Bytes fingerprint;  // SHA-256 of the certificate (DER)
  core::Bytes receipt_key;  // 64-byte Ed25519 form
  core::Bytes directory_key;
  std::optional<protocol::ServerDirectory> directory;
};

// Makes a new deployment in dir (created when missing; refused when it already holds one).
// With PostgreSQL the server is registered in the store.
core::Error InitDeployment(const std::string& dir, const std::string& listen,
                           const std::string& address, const ClusterOptions& cluster = {});
// Adds a server to a deployment on PostgreSQL: dir gets the deployment's certificate, keys and
// settings with this server's ID and addresses, and the store learns the server.
core::Error JoinDeployment(const std::string& from, const std::string& dir,
                           const std::string& listen, const std::string& address,
                           const ClusterOptions& cluster);
core::Result<LoadedDeployment> LoadDeployment(const std::string& dir);
// The store that config.json names.
StoreConfig StoreConfigOf(const LoadedDeployment& d);

// Issues the next signed directory for `days` days and writes directory.json: it names this
// server, or, with PostgreSQL, every server of the deployment, and goes to the store too, from
// where every server hands it out.
core::Error SignDirectory(const LoadedDeployment& d, int days);
// The host:port that others dial for a listening address (an unspecified host: loopback).
std::string AdvertisedAddress(const std::string& listen);

// What agents need, as deployment.json holds it.
std::string AgentDeploymentJSON(const LoadedDeployment& d);

}  // namespace velmor::coordinator
