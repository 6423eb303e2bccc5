// The secure channel's own failures, as sentinels callers can recognise with Error::is.
#pragma once

#include "core/error.h"

namespace velmor::secure {

const core::Error& ErrInvalidPeerKey();  // "invalid signed peer key"
const core::Error& ErrPacketLimit();     // "packet limit"
const core::Error& ErrWrongEnvelope();   // "wrong envelope"
const core::Error& ErrReplay();          // "replay"
// The AEAD's refusal of a packet whose ciphertext, tag or prefix was altered (or sealed under
// another key): "cipher: message authentication failed".
const core::Error& ErrAuthentication();

}  // namespace velmor::secure
