// Refusals: why the coordination server turns a login down (frame 5, a JSON string) or a command
// (the Error of frame 27). Each reason has one Russian text, which also keys the desktop
// program's text catalogue; the two that name a limit carry the number the server runs with.
// Both ends decide by the code: the server picks one and sends its text, the client reads the
// text back into a code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmor::protocol {

enum class Refusal {
  other,  // a text that is none of these: the server's own words
  // Logins. The first four mean "try again later".
  clientConnected,  // this client is connected already
  serverBusy,       // the server is busy, or failed to serve the login
  deviceConnected,  // this device is connected already
  tooManyAttempts,  // too many logins from this source address
  wrongBuild,       // the deployment key differs
  badDevice,        // the request or the device's data is unusable
  badSignature,     // the challenge signature does not verify
  noAddresses,      // the address pool is exhausted
  // Commands.
  tooManyActions,      // too many commands within a minute
  badCreate,           // network name or password of the wrong length
  tooManyNetworks,     // the device is in as many networks as allowed (names the limit)
  nameExists,          // a network of that name exists
  serverNetworkLimit,  // the server holds as many networks as allowed
  networkNotFound,     // no such network, or the device is not in it
  wrongPassword,       // the network's password differs
  alreadyMember,       // the device is in the network already
  networkFull,         // the network has as many members as allowed (names the limit)
  ownerLeaves,         // the owner must delete or hand over instead
  notAdmin,            // the command needs an administrator of the network
  badName,             // network name of the wrong length
  nameTaken,           // another network has that name
  badPassword,         // network password of the wrong length
  memberNotFound,      // the target is not in the network
  deviceNotFound,      // no such target device
  onlyOwnerTransfers,  // only the owner hands a network over
  alreadyOwner,        // the target of a hand-over is the owner
  ownerUntouchable,    // the owner's role cannot be changed, nor the owner removed
  pickAnother,         // the target is the actor itself
  unknownOperation,    // the command's Op is none the server knows
  onlyOwnerDeletes,    // only the owner deletes a network
};

// Every code that has a text (all but other), in the order above.
std::span<const Refusal> AllRefusals();

// True for the refusals whose text names a limit: tooManyNetworks and networkFull.
bool NamesLimit(Refusal code);

// The exact text of a refusal. A refusal that names a limit shows `limit` as a decimal number;
// the others ignore it. other has no text ("").
std::string RefusalText(Refusal code, std::int64_t limit = 0);

// The code of a received text: an exact text of the list, or for a refusal that names a limit
// its text with any decimal number. Everything else is other.
Refusal ReadRefusal(std::string_view text);

}  // namespace velmor::protocol
