// Machine-scope data protection: bytes sealed so that any privileged process on this computer
// can open them and no other computer can. Used for the identity file and the proxy password.
//
// On Windows the seal is DPAPI's in machine scope (CryptProtectData with the local-machine and
// no-prompt flags, no description, no entropy); the blob is the system's own.
// On Linux it is AES-256-GCM under a 32-byte machine secret kept in
// %ProgramData%/Orvantis/machine.secret (mode 0600, created once by a move that never replaces,
// never read through a link). A sealed blob is: magic "VPD1", 12-byte nonce, ciphertext,
// 16-byte tag; the magic is authenticated too.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::identity {

enum class Direction { protect, unprotect };

// Seals or opens data. Empty input fails with ErrEmptyProtected() in either direction; a blob
// that is damaged or was sealed on another computer fails with a system error (EBADMSG; on
// Windows DPAPI's error, EBADMSG for its ERROR_INVALID_DATA).
core::Result<core::Bytes> protect(core::ByteView data, Direction direction);

// "empty protected identity"
const core::Error& ErrEmptyProtected();

// Where the machine secret lives: %ProgramData%/Orvantis/machine.secret. Linux only.
std::string MachineSecretPath();

}  // namespace velmor::identity
