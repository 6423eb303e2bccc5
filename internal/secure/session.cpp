/*
 * Builds a Session's signed Hello from a 64-byte Ed25519 machine key and an X25519 key, and turns
 * a peer's Hello into a Channel. New and NewWithEphemeral differ only in where the X25519 key
 * comes from; both go through make, which signs the X25519 public key and fetches the cipher once
 * for all later channels. Peer verifies the peer's Hello, agrees a shared secret with the peer's
 * Ephemeral and derives two packet keys from mirrored info, so one side's send key equals the
 * other side's receive key.
 */
#include "secure/session.h"

#include <openssl/crypto.h>

#include "core/crypto.h"
#include "secure/errors.h"

namespace velmor::secure {
namespace {

// The raw device ID of a 64-digit lower-case hex ID (already verified by the caller).
void put_id(std::string_view id, std::uint8_t* out) {
  auto raw = core::hex_decode(id);
  std::copy(raw->begin(), raw->end(), out);
}

}  // namespace

core::Result<Session> Session::New(core::ByteView private_key) {
  auto key = GenerateX25519();
  if (!key) return key.error();
  return make(private_key, std::move(*key));
}

core::Result<Session> Session::NewWithEphemeral(core::ByteView private_key,
                                                core::ByteView x25519_private_key) {
  auto key = X25519FromPrivate(x25519_private_key);
  if (!key) return key.error();
  return make(private_key, std::move(*key));
}

// The size is checked first because the public key is later taken as the bytes after the seed.
core::Result<Session> Session::make(core::ByteView private_key, SharedPkey key) {
  if (private_key.size() != core::kEd25519PrivateKeySize)
    return core::Error::New("secure: machine key is not a 64-byte Ed25519 private key");
  auto ephemeral = X25519Public(key.get());
  if (!ephemeral) return ephemeral.error();
  auto signature = core::ed25519_sign(private_key, SignedMessage(*ephemeral));
  if (!signature) return signature.error();
  auto cipher = FetchAes256Gcm();
  if (!cipher) return cipher.error();

  Session s;
  s.hello_.Public.assign(private_key.begin() + core::kEd25519SeedSize, private_key.end());
  s.hello_.Ephemeral = std::move(*ephemeral);
  s.hello_.Signature = std::move(*signature);
  s.id_ = s.hello_.ID();
  s.key_ = std::move(key);
  s.cipher_ = std::move(*cipher);
  return s;
}

core::Result<std::unique_ptr<Channel>> Session::Peer(std::string_view peer_id,
                                                     const secure::Hello& peer_hello) const {
  if (!peer_hello.Verify(peer_id) || peer_id == id_) return ErrInvalidPeerKey();
  auto secret = AgreeX25519(key_.get(), peer_hello.Ephemeral);
  if (!secret) return secret.error();
  // The send-key info lists the own ID and Ephemeral first, and the receive-key info swaps both
  // pairs, so the peer derives as its receive key what this side sends with.
  auto tx_key =
      DerivePacketKey(*secret, PacketKeyInfo(id_, peer_id, hello_.Ephemeral, peer_hello.Ephemeral));
  auto rx_key =
      DerivePacketKey(*secret, PacketKeyInfo(peer_id, id_, peer_hello.Ephemeral, hello_.Ephemeral));
  // The secret is wiped before the error checks, so it is cleared on every path out of this call.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!tx_key) return tx_key.error();
  if (!rx_key) return rx_key.error();

  // header holds the raw own ID followed by the raw peer ID, and reverse holds them the other way
  // round.
  Channel::Routing header{}, reverse{};
  put_id(id_, header.data());
  put_id(peer_id, header.data() + kDeviceIdSize);
  put_id(peer_id, reverse.data());
  put_id(id_, reverse.data() + kDeviceIdSize);
  auto channel = Channel::New(cipher_.get(), *tx_key, *rx_key, header, reverse);
  // The local key copies are wiped once Channel::New has run, whether or not it succeeded.
  OPENSSL_cleanse(tx_key->data(), tx_key->size());
  OPENSSL_cleanse(rx_key->data(), rx_key->size());
  return channel;
}

}  // namespace velmor::secure
