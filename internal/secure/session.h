// Session: the own signed Hello for one server session together with the private half of its
// X25519 key. Made before dialing the server and dropped with that server session, so every
// reconnect brings a new key and new channel keys with every peer. Immutable after New; Peer
// may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "secure/channel.h"
#include "secure/gcm.h"
#include "secure/hello.h"
#include "secure/packet_keys.h"

namespace velmor::secure {

class Session {
 public:
  // A fresh X25519 key from the system's random source, announced in a Hello signed with the
  // machine key (the 64-byte Ed25519 form: seed followed by public key).
  static core::Result<Session> New(core::ByteView private_key);
  // The same with a given 32-byte X25519 private key instead of a fresh one, for reproducible
  // test vectors and fuzz targets; the system itself always uses New.
  static core::Result<Session> NewWithEphemeral(core::ByteView private_key,
                                                core::ByteView x25519_private_key);

  const secure::Hello& Hello() const { return hello_; }
  // The own device ID, the ID of Hello().
  const std::string& ID() const { return id_; }

  // A new channel to the peer with device ID peer_id that announced peer_hello. Fails with
  // "invalid signed peer key" when peer_hello does not verify for peer_id or peer_id is the
  // own ID, and with the key-agreement error when the peer's Ephemeral is unusable.
  core::Result<std::unique_ptr<Channel>> Peer(std::string_view peer_id,
                                              const secure::Hello& peer_hello) const;

 private:
  Session() = default;
  static core::Result<Session> make(core::ByteView private_key, SharedPkey key);

  secure::Hello hello_;
  std::string id_;
  SharedPkey key_;       // X25519 private key; never leaves the process
  SharedCipher cipher_;  // AES-256-GCM, fetched once for all channels of this session
};

}  // namespace velmor::secure
