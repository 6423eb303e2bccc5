// The allocation file: reading, checking and writing the receipt beside the directory cache.
#include "desktop/allocation.h"

#include <cerrno>
#include <utility>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/file.h"

namespace velmor::desktop {
namespace {

// Only the owner may read or enter the allocation directory, and only the owner may read or write
// the file.
constexpr mode_t kAllocationDirMode = 0700;
constexpr mode_t kAllocationFileMode = 0600;
constexpr std::size_t kPublicKeyOffset = 32;

core::Error invalidSaved() { return core::Error::New(std::string(kErrInvalidSavedAllocation)); }

}  // namespace

std::string allocationIdentity(const Options& options) {
  const core::ByteView key(options.PrivateKey);
  // A key shorter than 32 bytes still yields a digest, the hash of empty input, so the identity
  // string is never empty. For a 64-byte key, bytes 32 to 63 are hashed.
  if (key.size() < kPublicKeyOffset) return core::hex_encode(core::sha256({}));
  return core::hex_encode(core::sha256(key.subspan(key.size() - kPublicKeyOffset)));
}

std::string allocationPath(const Options& options) {
  // When no files are kept, the empty path tells readAllocationFile and writeAllocationFile to
  // skip the disk.
  if (options.DirectoryPath.empty()) return {};
  // For example, "/x/servers" becomes "/x/servers.allocation".
  return options.DirectoryPath + std::string(kAllocationFileSuffix);
}

core::Error readAllocationFile(const Options& options, StoredAllocation& record) {
  const std::string path = allocationPath(options);
  if (path.empty()) return {};
  auto data = core::ReadFile(path, kMaxAllocationFileBytes);
  if (!data) {
    const core::Error err = data.error();
    // An oversized file is reported as a bad saved record rather than a read failure. A missing
    // file is not an error, while other read errors pass through unchanged.
    if (err.is(core::ErrFileTooLarge())) return invalidSaved();
    if (!err.has_code(ENOENT)) return err;
    return {};
  }
  if (core::json::Decode(core::as_text(*data), record)) return invalidSaved();
  return {};
}

std::optional<protocol::AllocationReceipt> receiptFor(const StoredAllocation& record,
                                                      const Options& options) {
  // Both the namespace and the device ID must match, so a record written under another deployment
  // or machine key is never presented.
  if (record.Namespace != directoryNamespace(options) ||
      record.DeviceID != allocationIdentity(options))
    return std::nullopt;
  return record.Receipt;
}

core::Result<StoredAllocation> writeAllocationFile(const protocol::AllocationReceipt& receipt,
                                                   const Options& options) {
  // The receipt is checked before anything is written, so a malformed receipt leaves the file
  // untouched.
  if (receipt.Payload.empty() || receipt.Payload.size() > kMaxReceiptPayloadBytes ||
      receipt.Signature.size() != kReceiptSignatureBytes)
    return core::Error::New(std::string(kErrInvalidServerAllocation));
  const StoredAllocation record{directoryNamespace(options), allocationIdentity(options), receipt};
  const std::string text = core::json::Encode(record);
  if (const std::string path = allocationPath(options); !path.empty()) {
    if (auto err = core::MakeDirectories(core::DirName(path), kAllocationDirMode)) return err;
    // The atomic write keeps a reader from ever seeing a half-written file.
    if (auto err =
            core::WriteFileAtomic(path, core::as_bytes(text), kAllocationFileMode, "allocation-"))
      return err;
  }
  StoredAllocation written;
  // Decoding the encoded text makes the returned record equal to what a later readAllocationFile
  // would load, even when no file was written.
  if (auto err = core::json::Decode(text, written)) return err;
  return written;
}

}  // namespace velmor::desktop
