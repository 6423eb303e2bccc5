// The records carried as JSON inside server frames. JSON keys are the member names, written in
// declaration order; the fields marked kOmitEmpty are left out when empty, every other absent
// list, byte string or optional record is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"
#include "secure/hello.h"
#include "serverlist/envelope.h"

namespace velmor::protocol {

// The server's signed address allocation. The client checks only the sizes and hands the receipt
// back unchanged at the next login.
struct AllocationReceipt {
  core::Bytes Payload;    // 1 to 2048 bytes, opaque to the client
  core::Bytes Signature;  // 64 bytes

  bool operator==(const AllocationReceipt&) const = default;
};

// A signed server directory as the server sends it; the directory store decides whether to
// accept it.
struct ServerDirectory {
  core::Bytes Trust;
  serverlist::Envelope Envelope;

  bool operator==(const ServerDirectory&) const = default;
};

// One computer: this device in the login answer and the overview, or a member of a network.
struct DeviceInfo {
  std::optional<AllocationReceipt> Allocation;  // used only from the login answer
  std::optional<ServerDirectory> Directory;     // used only from the login answer
  std::string Connection;                       // route label, filled in locally for snapshots
  std::optional<std::int64_t> LatencyMS;        // round trip, filled in locally; null when unknown
  std::optional<secure::Hello> Secure;          // signed ephemeral key announcement
  std::string Endpoint;                         // public UDP endpoint as the server saw it
  core::Bytes Discovery;                        // login answer: the UDP discovery token
  std::string ID;                               // SHA-256 of the public key, lower-case hex
  std::string Name;
  std::string IP;    // virtual IPv4 address, dotted
  std::string Role;  // "owner", "admin", anything else is a plain member
  bool Online = false;

  bool operator==(const DeviceInfo&) const = default;
};

// One network.
struct NetworkInfo {
  std::string ID;
  std::string Name;
  std::string Role;  // this device's role
  std::int64_t Count = 0;
  std::vector<DeviceInfo> Devices;  // the members, when known

  bool operator==(const NetworkInfo&) const = default;
};

// This device and its networks.
struct Overview {
  std::optional<ServerDirectory> Directory;
  DeviceInfo Self;
  std::vector<NetworkInfo> Networks;

  bool operator==(const Overview&) const = default;
};

// Members of one network.
struct MemberList {
  bool Append = false;  // add to the held list instead of replacing it
  std::string NetworkID;
  std::vector<DeviceInfo> Devices;

  bool operator==(const MemberList&) const = default;
};

// A user command for the server.
struct Action {
  std::uint64_t Seq = 0;  // set by the engine just before sending
  std::string Op;
  std::string NetworkID;
  std::string Name;
  std::string Password;
  std::string TargetID;

  bool operator==(const Action&) const = default;
};

// The outcome of a command.
struct ActionResult {
  std::uint64_t Seq = 0;
  std::string Error;  // empty on success
  std::string Message;

  bool operator==(const ActionResult&) const = default;
};

// The login request.
struct ConnectRequest {
  bool AllocationSupport = false;  // always true from this client
  std::optional<AllocationReceipt> Allocation;
  secure::Hello Secure;
  std::string Key;  // the deployment key
  std::string Name;
  core::Bytes PublicKey;  // 32-byte Ed25519 public key of the machine identity

  bool operator==(const ConnectRequest&) const = default;
};

// JSON field lists, in wire order.

constexpr auto json_fields(std::type_identity<AllocationReceipt>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = AllocationReceipt;
  return std::tuple{field("Payload", &R::Payload), field("Signature", &R::Signature)};
}

constexpr auto json_fields(std::type_identity<ServerDirectory>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = ServerDirectory;
  return std::tuple{field("Trust", &R::Trust), field("Envelope", &R::Envelope)};
}

constexpr auto json_fields(std::type_identity<DeviceInfo>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = DeviceInfo;
  return std::tuple{field("Allocation", &R::Allocation, kOmitEmpty),
                    field("Directory", &R::Directory, kOmitEmpty),
                    field("Connection", &R::Connection),
                    field("LatencyMS", &R::LatencyMS),
                    field("Secure", &R::Secure),
                    field("Endpoint", &R::Endpoint),
                    field("Discovery", &R::Discovery),
                    field("ID", &R::ID),
                    field("Name", &R::Name),
                    field("IP", &R::IP),
                    field("Role", &R::Role),
                    field("Online", &R::Online)};
}

constexpr auto json_fields(std::type_identity<NetworkInfo>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = NetworkInfo;
  return std::tuple{field("ID", &R::ID), field("Name", &R::Name), field("Role", &R::Role),
                    field("Count", &R::Count), field("Devices", &R::Devices, kOmitEmpty)};
}

constexpr auto json_fields(std::type_identity<Overview>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = Overview;
  return std::tuple{field("Directory", &R::Directory, kOmitEmpty), field("Self", &R::Self),
                    field("Networks", &R::Networks)};
}

constexpr auto json_fields(std::type_identity<MemberList>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = MemberList;
  return std::tuple{field("Append", &R::Append), field("NetworkID", &R::NetworkID),
                    field("Devices", &R::Devices)};
}

constexpr auto json_fields(std::type_identity<Action>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = Action;
  return std::tuple{field("Seq", &R::Seq),
                    field("Op", &R::Op),
                    field("NetworkID", &R::NetworkID),
                    field("Name", &R::Name),
                    field("Password", &R::Password),
                    field("TargetID", &R::TargetID)};
}

constexpr auto json_fields(std::type_identity<ActionResult>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = ActionResult;
  return std::tuple{field("Seq", &R::Seq), field("Error", &R::Error),
                    field("Message", &R::Message)};
}

constexpr auto json_fields(std::type_identity<ConnectRequest>) {
  using core::json::field, core::json::kOmitEmpty;
  using R = ConnectRequest;
  return std::tuple{field("AllocationSupport", &R::AllocationSupport, kOmitEmpty),
                    field("Allocation", &R::Allocation, kOmitEmpty),
                    field("Secure", &R::Secure),
                    field("Key", &R::Key),
                    field("Name", &R::Name),
                    field("PublicKey", &R::PublicKey)};
}

}  // namespace velmor::protocol
