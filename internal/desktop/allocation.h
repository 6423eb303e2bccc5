// The stored address allocation: the server's signed receipt for this device's virtual address,
// kept in memory by the engine and in a file beside the server directory cache, and presented at
// every login so that the device gets the same address back. A receipt belongs to one deployment
// (namespace) and one machine identity; for any other it is kept but never presented.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/json.h"
#include "desktop/options.h"
#include "protocol/records.h"

namespace velmor::desktop {

inline constexpr std::string_view kErrInvalidSavedAllocation = "invalid saved device allocation";
inline constexpr std::string_view kErrInvalidServerAllocation = "invalid server allocation";
// The file is the directory cache's path with this suffix.
inline constexpr std::string_view kAllocationFileSuffix = ".allocation";
inline constexpr std::size_t kMaxAllocationFileBytes = 8192;
inline constexpr std::size_t kMaxReceiptPayloadBytes = 2048;
inline constexpr std::size_t kReceiptSignatureBytes = 64;

struct StoredAllocation {
  std::string Namespace;  // directoryNamespace of the deployment it was issued in
  std::string DeviceID;   // allocationIdentity of the machine key it was issued to
  std::optional<protocol::AllocationReceipt> Receipt;

  bool operator==(const StoredAllocation&) const = default;
};

constexpr auto json_fields(std::type_identity<StoredAllocation>) {
  using core::json::field;
  using R = StoredAllocation;
  return std::tuple{field("Namespace", &R::Namespace), field("DeviceID", &R::DeviceID),
                    field("Receipt", &R::Receipt)};
}

// Lower-case hex SHA-256 of the machine's public key (the last 32 bytes of PrivateKey): the
// device ID the server must give back at login.
std::string allocationIdentity(const Options& options);

// The allocation file for the options, or "" when the engine keeps no files.
std::string allocationPath(const Options& options);

// Decodes the allocation file for the options over record (fields the file lacks keep their
// value); no file, or no files kept, leaves record as it is. A file too large or not a record is
// kErrInvalidSavedAllocation.
core::Error readAllocationFile(const Options& options, StoredAllocation& record);

// The receipt of record when it was issued to this deployment and identity, else none.
std::optional<protocol::AllocationReceipt> receiptFor(const StoredAllocation& record,
                                                      const Options& options);

// Checks a receipt from a login answer (kErrInvalidServerAllocation), writes it to the
// allocation file when files are kept, and returns the record as it reads back.
core::Result<StoredAllocation> writeAllocationFile(const protocol::AllocationReceipt& receipt,
                                                   const Options& options);

}  // namespace velmor::desktop
