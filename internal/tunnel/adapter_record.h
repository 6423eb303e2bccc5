// adapter.json: which interface is this system's adapter, and which address was last made
// persistent on it. The installer writes the first record; a successful configuration rewrites
// it, and nothing else does.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/json.h"
#include "core/result.h"

namespace velmor::tunnel {

struct AdapterRecord {
  std::string Interface;  // the name of the persistent TUN interface, e.g. "velmor0"
  std::string LastIP;     // empty before the first configuration
};

constexpr auto json_fields(std::type_identity<AdapterRecord>) {
  return std::tuple{core::json::field("Interface", &AdapterRecord::Interface),
                    core::json::field("LastIP", &AdapterRecord::LastIP)};
}

// %ProgramData%/Orvantis/device/adapter.json, the environment read at each call.
std::string adapterPath();

// A name the kernel would accept for a link: 1 to 15 bytes, not "." or "..", no '/', ':' or
// white space.
bool validInterfaceName(std::string_view name);

// Reads and decodes the record; a bad interface name is "invalid adapter instance". Read and
// decode errors are returned as they come.
core::Result<AdapterRecord> readAdapter(const std::string& path);

// Replaces the record whole (temporary file, flush, rename), readable by root only.
core::Error saveAdapter(const std::string& path, const AdapterRecord& record);

}  // namespace velmor::tunnel
