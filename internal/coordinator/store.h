// The server's durable state: devices with their addresses, networks with their salted password
// hashes, and memberships with roles. One SQLite file in WAL mode; every change is committed
// before it is acknowledged to a client. Safe from any thread: one lock guards the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/sqlite.h"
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

inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";

class Store {
 public:
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Runs fn inside one transaction under the store lock; commits when fn returns no error.
  // Nested calls are not allowed: fn uses the Tx it is given.
  class Tx;
  core::Error Atomically(const std::function<core::Error(Tx&)>& fn);

  class Tx {
   public:
    explicit Tx(Database& db) : db_(db) {}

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

   private:
    Database& db_;
  };

 private:
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  std::mutex mu_;
  std::unique_ptr<Database> db_;
};

}  // namespace velmor::coordinator
