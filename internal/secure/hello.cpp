/*
 * Computes a Hello's device ID as the hex SHA-256 of Public. Verifies a Hello by checking sizes,
 * then the ID, then the Ed25519 signature over the label followed by Ephemeral.
 */
#include "secure/hello.h"

#include <algorithm>

#include "core/crypto.h"

namespace velmor::secure {

std::string Hello::ID() const { return core::hex_encode(core::sha256(Public)); }

bool Hello::Verify(std::string_view device_id) const {
  // Sizes are checked first, so the hash and signature steps only see well-formed keys.
  if (Public.size() != core::kEd25519PublicKeySize || Ephemeral.size() != kEphemeralSize)
    return false;
  if (ID() != device_id) return false;
  return core::ed25519_verify(Public, SignedMessage(Ephemeral), Signature);
}

core::Bytes SignedMessage(core::ByteView ephemeral) {
  // For a 32-byte Ephemeral the message is 23 + 32 = 55 bytes, with the label's zero byte
  // included.
  core::Bytes message(kSessionLabel.size() + ephemeral.size());
  auto end = std::copy(kSessionLabel.begin(), kSessionLabel.end(), message.begin());
  std::copy(ephemeral.begin(), ephemeral.end(), end);
  return message;
}

}  // namespace velmor::secure
