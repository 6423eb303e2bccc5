// The server's durable state: devices with their addresses, networks with their salted password
// hashes, memberships with roles, and what the servers of one deployment share (the servers
// themselves, which device each one serves, the signed directory). One schema on either engine
// (SQLite file or PostgreSQL); every change is committed before it is acknowledged to a client,
// and the rules that must hold across servers are the database's own: unique addresses and
// names, one owner per network, known roles, and serializable transactions for every change
// that relies on what it read (logins, presence and heartbeats rely on unique keys alone). Safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/postgres.h"
#include "coordinator/sql.h"
#include "core/bytes.h"
#include "core/result.h"

namespace velmor::coordinator {

struct DeviceRecord {
  std::string id;  // lower-case hex SHA-256 of the public key
  core::Bytes public_key;
  std::string name;
  std::string ip;  // empty until an address is assigned
};

struct NetworkRecord {
  std::string id;
  std::string name;
  core::Bytes salt;
  core::Bytes hash;  // password hash under salt
};

struct Member {
  std::string device_id;
  std::string role;  // "owner", "admin", "member"
  std::string name;
  std::string ip;
};

struct Membership {
  NetworkRecord network;
  std::string role;
  std::int64_t count = 0;  // members of the network
};

// One server of the deployment as the others see it.
struct ServerRecord {
  std::string id;
  std::string address;              // host:port that agents dial
  std::string link;                 // host:port of its server-to-server link; empty: none
  std::int64_t silent_seconds = 0;  // since its last heartbeat, by the database's clock
};

// Which server a device is logged in to, with what it announced and the endpoint seen.
struct PresenceRecord {
  std::string device_id;
  std::string server_id;
  core::Bytes hello;  // the announcement, as JSON
  std::string endpoint;
};

inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";

// Which engine holds the state: "sqlite" (a file, the default) or "postgresql".
struct StoreConfig {
  std::string engine = "sqlite";
  std::string path;  // SQLite file
  PostgresSettings postgres;
};

class Store {
 public:
  // A SQLite file (":memory:" for a private one).
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path);
  static core::Result<std::unique_ptr<Store>> Open(const StoreConfig& config);
  // Makes the schema on the engine when missing.
  static core::Result<std::unique_ptr<Store>> Over(std::unique_ptr<SqlEngine> engine);

  // Runs fn inside one transaction; commits when fn returns no error. fn may run again from the
  // start when a concurrent server's transaction conflicted with it: it must not keep anything
  // from an earlier run. Nested calls are not allowed: fn uses the Tx it is given.
  class Tx;
  core::Error Atomically(const std::function<core::Error(Tx&)>& fn,
                         Isolation isolation = Isolation::serializable);
  // The same with Isolation::keys_only: logins, presence, heartbeats and reads for pushes.
  core::Error AtomicallyKeyed(const std::function<core::Error(Tx&)>& fn) {
    return Atomically(fn, Isolation::keys_only);
  }
  SqlEngine& engine() { return *engine_; }
  // Several servers may share this store (PostgreSQL).
  bool Shared() const { return engine_->Dialect() == SqlDialect::postgresql; }

  class Tx {
   public:
    Tx(SqlConnection& db, SqlDialect dialect) : db_(db), dialect_(dialect) {}

    core::Result<std::optional<DeviceRecord>> Device(const std::string& id);
    core::Error SaveDevice(const DeviceRecord& d);
    core::Result<std::optional<std::string>> DeviceWithIP(const std::string& ip);
    core::Result<std::set<std::string>> UsedIPs();

    core::Result<std::optional<NetworkRecord>> NetworkByID(const std::string& id);
    core::Result<std::optional<NetworkRecord>> NetworkByName(const std::string& name);
    core::Result<std::int64_t> NetworkCount();
    core::Error CreateNetwork(const NetworkRecord& n);
    core::Error DeleteNetwork(const std::string& id);
    core::Error RenameNetwork(const std::string& id, const std::string& name);
    core::Error SetPassword(const std::string& id, const core::Bytes& salt,
                            const core::Bytes& hash);

    core::Result<std::vector<Member>> Members(const std::string& network_id);
    core::Result<std::optional<std::string>> Role(const std::string& network_id,
                                                  const std::string& device_id);
    core::Error AddMember(const std::string& network_id, const std::string& device_id,
                          std::string_view role);
    core::Error RemoveMember(const std::string& network_id, const std::string& device_id);
    core::Error SetRole(const std::string& network_id, const std::string& device_id,
                        std::string_view role);
    core::Result<std::vector<Membership>> NetworksOf(const std::string& device_id);
    core::Result<std::int64_t> MemberCount(const std::string& network_id);
    // Every device that shares a network with the device, itself left out.
    core::Result<std::set<std::string>> PeersOf(const std::string& device_id);

    // The servers of the deployment. Register adds or updates one and counts as a heartbeat.
    core::Error RegisterServer(const ServerRecord& s);
    core::Error Heartbeat(const std::string& server_id);
    core::Result<std::vector<ServerRecord>> Servers();

    core::Error SetPresence(const PresenceRecord& p);
    // Forgets the device's presence when that server still holds it.
    core::Error ClearPresence(const std::string& device_id, const std::string& server_id);
    core::Error ClearServerPresence(const std::string& server_id);
    core::Error SetEndpoint(const std::string& device_id, const std::string& server_id,
                            const std::string& endpoint);
    core::Result<std::vector<PresenceRecord>> Presence();

    // The signed directory that every server hands out (JSON), empty when none was issued.
    core::Result<std::string> Directory();
    core::Error SaveDirectory(const std::string& document);

    // A notice to every server of the deployment, delivered when the transaction commits
    // (PostgreSQL NOTIFY); with SQLite there is no other server and nothing is sent.
    core::Error Publish(const std::string& notice);

   private:
    std::string_view now() const;  // the database's clock in Unix seconds, as SQL

    SqlConnection& db_;
    SqlDialect dialect_;
  };

 private:
  explicit Store(std::unique_ptr<SqlEngine> engine) : engine_(std::move(engine)) {}
  std::unique_ptr<SqlEngine> engine_;
};

// The channel of the notices between servers.
inline constexpr std::string_view kNoticeChannel = "velmor_cluster";

}  // namespace velmor::coordinator
