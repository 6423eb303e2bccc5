// The machine identity: one long-term Ed25519 key per computer, in the 64-byte form (32-byte
// seed followed by the 32-byte public key), kept sealed for this machine in identity.dat of the
// private data directory. No lock inside: the service serialises its own loads and rotations,
// and between processes the no-replace move of the first creation settles who wins.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::identity {

// Returns the key stored at path, or creates, stores and returns a new one when there is no
// file. Two processes creating it at once both return the key whose file landed first.
core::Result<core::Bytes> Load(const std::string& path);

// Creates a new key, stores it in place of the old one and returns it. The old key is not kept.
core::Result<core::Bytes> Rotate(const std::string& path);

// The machine's key: creates the private data directory (0700), locks it and loads
// identity.dat from it. A directory or lock failure is returned unchanged and no key is read.
core::Result<core::Bytes> LoadMachine();
// The same preparation, then Rotate of identity.dat.
core::Result<core::Bytes> RotateMachine();

// %ProgramData%/Orvantis/device/identity.dat
std::string MachineIdentityPath();

// "Повреждён идентификатор компьютера": the opened content is not 64 bytes long.
const core::Error& ErrIdentityDamaged();
// "Повреждён ключ устройства": the public half does not belong to the seed.
const core::Error& ErrDeviceKeyDamaged();

}  // namespace velmor::identity
