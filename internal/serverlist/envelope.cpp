/*
 * Builds the bytes to sign as the label, one zero byte, then the payload, in one buffer sized for
 * all three; an empty payload gives only the label and the zero byte.
 */
#include "serverlist/envelope.h"

#include <cstring>

namespace velmor::serverlist {

core::Bytes SignedMessage(core::ByteView payload) {
  core::Bytes message(kSignatureLabel.size() + 1 + payload.size());
  std::memcpy(message.data(), kSignatureLabel.data(), kSignatureLabel.size());
  message[kSignatureLabel.size()] = 0;
  if (!payload.empty()) {
    std::memcpy(message.data() + kSignatureLabel.size() + 1, payload.data(), payload.size());
  }
  return message;
}

}  // namespace velmor::serverlist
