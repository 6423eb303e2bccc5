// adapter.json: which adapter is this system's own, and which address was last made persistent
// on it. The installer writes the first record; a successful configuration rewrites it, and
// nothing else does.
//
// The Linux form names its TUN interface (Interface); the Windows form names its TAP adapter by
// interface GUID and device instance ID. Each form leaves the other's fields empty, and empty
// fields are left out of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/json.h"
#include "core/result.h"

namespace velmor::tunnel {

// A packet device inside the agent instead of the TAP adapter, for driving the engine where no
// adapter driver exists (Wine). Never written by the installer, see memory_link.h.
struct MemoryLinkRecord {
  std::string Listen;  // 127.0.0.1:<port>: the datagrams the computer sends arrive here
  std::string Peer;    // 127.0.0.1:<port>: the packets handed to the computer go here
};

constexpr auto json_fields(std::type_identity<MemoryLinkRecord>) {
  return std::tuple{core::json::field("Listen", &MemoryLinkRecord::Listen),
                    core::json::field("Peer", &MemoryLinkRecord::Peer)};
}

struct AdapterRecord {
  std::string Interface;  // Linux: the name of the persistent TUN interface, e.g. "velmor0"
  std::string LastIP;     // empty before the first configuration
  // Windows: the interface GUID in braces, as in NetCfgInstanceId, and the device instance ID
  // (ROOT\NET\...); or instead of both, the in-memory adapter.
  std::string GUID{};
  std::string Instance{};
  std::optional<MemoryLinkRecord> Memory{};
};

constexpr auto json_fields(std::type_identity<AdapterRecord>) {
  using core::json::kOmitEmpty;
  return std::tuple{core::json::field("Interface", &AdapterRecord::Interface, kOmitEmpty),
                    core::json::field("GUID", &AdapterRecord::GUID, kOmitEmpty),
                    core::json::field("Instance", &AdapterRecord::Instance, kOmitEmpty),
                    core::json::field("LastIP", &AdapterRecord::LastIP),
                    core::json::field("Memory", &AdapterRecord::Memory, kOmitEmpty)};
}

// %ProgramData%/Orvantis/device/adapter.json, the environment read at each call.
std::string adapterPath();

// A name the kernel would accept for a link: 1 to 15 bytes, not "." or "..", no '/', ':' or
// white space.
bool validInterfaceName(std::string_view name);

// The platform's check of a decoded record: the fields its form needs are there and well formed;
// otherwise "invalid adapter instance".
core::Error checkRecord(const AdapterRecord& record);

// Reads and decodes the record and checks it (checkRecord). Read and decode errors are returned
// as they come.
core::Result<AdapterRecord> readAdapter(const std::string& path);

// Replaces the record whole (temporary file, flush, rename), readable by root only.
core::Error saveAdapter(const std::string& path, const AdapterRecord& record);

}  // namespace velmor::tunnel
