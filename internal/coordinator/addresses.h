// Virtual addresses and the signed receipts that bring a device's address back: the pool of
// 10.204.0.0/16 (last byte never 0 or 255) and Ed25519 receipts bound to the deployment and the
// device ID.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "protocol/records.h"

namespace velmor::coordinator {

// Every usable address of the pool is taken; its text is the noAddresses refusal.
const core::Error& ErrPoolExhausted();

// Parses a dotted IPv4 address into a host-order number.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(std::uint32_t ip);
// An address in 10.204.0.0/16 whose last byte is neither 0 nor 255.
bool IsVirtualAddress(std::string_view text);

struct AddressPool {
  std::uint32_t first = 0x0ACC0001;  // 10.204.0.1
  std::uint32_t last = 0x0ACCFFFE;   // 10.204.255.254

  // The lowest usable address of the pool not in used, or ErrPoolExhausted.
  core::Result<std::string> NextFree(const std::set<std::string>& used) const;
  // An address drawn at random from the pool; it may be one that is not usable (last byte 0
  // or 255), which Contains then refuses.
  core::Result<std::string> Random() const;
  bool Contains(std::string_view ip) const;
};

// What a receipt's payload says; signed, so a client can keep but never forge it.
struct ReceiptPayload {
  std::string Deployment;  // SHA-256 of the deployment key, hex
  std::string DeviceID;
  std::string IP;
  std::int64_t Issued = 0;  // Unix seconds
};

class ReceiptSigner {
 public:
  // signing_key: the 64-byte Ed25519 form; deployment_key: the deployment key text.
  ReceiptSigner(core::Bytes signing_key, std::string_view deployment_key);

  core::Result<protocol::AllocationReceipt> Issue(const std::string& device_id,
                                                  const std::string& ip, std::int64_t now) const;
  // The address of a receipt that this deployment signed for this device, or nothing.
  std::optional<std::string> AddressOf(const protocol::AllocationReceipt& receipt,
                                       const std::string& device_id) const;

 private:
  core::Bytes key_;
  core::Bytes public_;
  std::string deployment_;
};

}  // namespace velmor::coordinator
