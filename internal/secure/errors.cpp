/*
 * Defines the secure channel's error sentinels. Each is a function-local static, built once on
 * first call and returned by reference, so every call yields the same object for Error::is to
 * match.
 */
#include "secure/errors.h"

namespace velmor::secure {

const core::Error& ErrInvalidPeerKey() {
  static const core::Error e = core::Error::New("invalid signed peer key");
  return e;
}
const core::Error& ErrPacketLimit() {
  static const core::Error e = core::Error::New("packet limit");
  return e;
}
const core::Error& ErrWrongEnvelope() {
  static const core::Error e = core::Error::New("wrong envelope");
  return e;
}
const core::Error& ErrReplay() {
  static const core::Error e = core::Error::New("replay");
  return e;
}
const core::Error& ErrAuthentication() {
  static const core::Error e = core::Error::New("cipher: message authentication failed");
  return e;
}

}  // namespace velmor::secure
