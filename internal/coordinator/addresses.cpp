/*
 * Keeps the pool of virtual addresses and signs and checks allocation receipts. Addresses travel
 * as dotted text but are compared as host-order numbers: NextFree and Random hand out text, and
 * Contains and IsVirtualAddress check it. Issue signs a JSON payload that names the deployment
 * hash, the device and the address behind a fixed label. AddressOf reverses that and returns the
 * address only when the signature, the deployment and the device all match.
 */
#include "coordinator/addresses.h"

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/net.h"
#include "protocol/refusal.h"

namespace velmor::coordinator {

namespace {

// The explicit length of 29 keeps the trailing zero byte in the label, so the signed message is
// the label, a NUL, then the payload.
constexpr std::string_view kReceiptLabel{"Velmor allocation receipt v1\0", 29};
constexpr std::size_t kMaxReceiptPayload = 2048;

core::Bytes receipt_message(core::ByteView payload) {
  return core::concat({core::as_bytes(kReceiptLabel), payload});
}

}  // namespace

constexpr auto json_fields(std::type_identity<ReceiptPayload>) {
  using core::json::field;
  using R = ReceiptPayload;
  return std::tuple{field("Deployment", &R::Deployment), field("DeviceID", &R::DeviceID),
                    field("IP", &R::IP), field("Issued", &R::Issued)};
}

const core::Error& ErrPoolExhausted() {
  static const core::Error e =
      core::Error::New(protocol::RefusalText(protocol::Refusal::noAddresses));
  return e;
}

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  auto a = core::ParseIPv4Bytes(text);
  if (!a) return std::nullopt;
  return core::get_be32(a->data());
}

std::string FormatIPv4(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

bool IsVirtualAddress(std::string_view text) {
  auto ip = ParseIPv4(text);
  // This step compares only the top 16 bits against the pool's prefix; the round trip through
  // FormatIPv4 below then lets through only the canonical dotted spelling of the same number.
  if (!ip || (*ip >> 16) != 0x0ACC) return false;
  auto last = *ip & 255;
  return last != 0 && last != 255 && FormatIPv4(*ip) == text;
}

bool AddressPool::Contains(std::string_view text) const {
  auto ip = ParseIPv4(text);
  return ip && *ip >= first && *ip <= last && IsVirtualAddress(text);
}

core::Result<std::string> AddressPool::NextFree(const std::set<std::string>& used) const {
  for (std::uint64_t ip = first; ip <= last; ++ip) {
    auto last_byte = ip & 255;
    if (last_byte == 0 || last_byte == 255) continue;
    std::string text = FormatIPv4(static_cast<std::uint32_t>(ip));
    if (!IsVirtualAddress(text)) continue;
    if (!used.contains(text)) return text;
  }
  return ErrPoolExhausted();
}

core::Result<std::string> AddressPool::Random() const {
  auto r = core::random_bytes(4);
  if (!r) return r.error();
  std::uint32_t value = std::uint32_t((*r)[0]) << 24 | std::uint32_t((*r)[1]) << 16 |
                        std::uint32_t((*r)[2]) << 8 | (*r)[3];
  std::uint64_t span = std::uint64_t(last) - first + 1;
  return FormatIPv4(static_cast<std::uint32_t>(first + value % span));
}

ReceiptSigner::ReceiptSigner(core::Bytes signing_key, std::string_view deployment_key)
    : key_(std::move(signing_key)),
      deployment_(core::hex_encode(core::sha256(core::as_bytes(deployment_key)))) {
  // public_ is the last 32 bytes of the 64-byte form; a key of any other size leaves it empty.
  if (key_.size() == core::kEd25519PrivateKeySize) public_.assign(key_.begin() + 32, key_.end());
}

core::Result<protocol::AllocationReceipt> ReceiptSigner::Issue(const std::string& device_id,
                                                               const std::string& ip,
                                                               std::int64_t now) const {
  std::string payload = core::json::Encode(ReceiptPayload{deployment_, device_id, ip, now});
  auto sig = core::ed25519_sign(key_, receipt_message(core::as_bytes(payload)));
  if (!sig) return core::Error::Wrap("sign allocation receipt", sig.error());
  return protocol::AllocationReceipt{core::to_bytes(payload), std::move(*sig)};
}

std::optional<std::string> ReceiptSigner::AddressOf(const protocol::AllocationReceipt& receipt,
                                                    const std::string& device_id) const {
  if (receipt.Payload.empty() || receipt.Payload.size() > kMaxReceiptPayload) return std::nullopt;
  if (!core::ed25519_verify(public_, receipt_message(receipt.Payload), receipt.Signature))
    return std::nullopt;
  ReceiptPayload p;
  // Decode signals failure with a non-empty error, so a payload that does not decode as a
  // ReceiptPayload yields nothing.
  if (core::json::Decode(core::as_text(receipt.Payload), p)) return std::nullopt;
  if (p.Deployment != deployment_ || p.DeviceID != device_id || !IsVirtualAddress(p.IP))
    return std::nullopt;
  return p.IP;
}

}  // namespace velmor::coordinator
