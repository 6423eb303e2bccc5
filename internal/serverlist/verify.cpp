/*
 * Verifies a signed directory in steps that stop at the first failure: sizes, the Ed25519
 * signature over the signed message, JSON decoding, the content rules, then the rollback rule
 * against the previously accepted cursor. The cursor pairs the version with the SHA-256 of the
 * exact payload bytes, so two payloads with the same version give different cursors. Verify only
 * turns a clock reading into whole Unix seconds and calls verifyAt.
 */
#include "serverlist/verify.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/json.h"
#include "serverlist/validate.h"

namespace velmor::serverlist {
namespace {

bool sizesValid(const Envelope& envelope, core::ByteView trust) {
  return trust.size() == kTrustRootBytes && envelope.Signature.size() == kSignatureBytes &&
         !envelope.Payload.empty() && envelope.Payload.size() <= kMaxPayloadBytes;
}

Cursor cursorOf(const Directory& directory, core::ByteView payload) {
  Cursor cursor;
  cursor.Version = directory.Version;
  core::Bytes digest = core::sha256(payload);
  // SHA-256 gives 32 bytes, matching kDigestSize, so copy_n fills the whole Digest.
  std::copy_n(digest.begin(), kDigestSize, cursor.Digest.begin());
  return cursor;
}

bool rollsBack(const Cursor& next, const Cursor& previous) {
  // For example, with previous version 5 and digest D, version 4 is refused, 5 with D passes, 5
  // with another digest is refused, and 6 passes.
  if (next.Version < previous.Version) return true;
  return next.Version == previous.Version && next.Digest != previous.Digest;
}

}  // namespace

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // floor rounds toward negative infinity, so a reading 1.5 seconds before the epoch gives -2, not
  // -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

core::Result<Verified> verifyAt(const Envelope& envelope, core::ByteView trust,
                                const Cursor& previous, std::int64_t now_unix) {
  if (!sizesValid(envelope, trust)) return core::Error::New("invalid signed directory size");
  if (!core::ed25519_verify(trust, SignedMessage(envelope.Payload), envelope.Signature)) {
    return core::Error::New("untrusted server directory");
  }
  Verified out;
  if (auto e = core::json::Decode(core::as_text(envelope.Payload), out.directory)) {
    return core::Error::Wrap("invalid server directory", e);
  }
  if (auto e = validateDirectory(out.directory, now_unix)) return e;
  out.cursor = cursorOf(out.directory, envelope.Payload);
  // Versions only grow; one version names exactly one payload. A zero previous cursor is passed
  // by every valid directory, whose version is at least 1.
  if (rollsBack(out.cursor, previous)) {
    return core::Error::New("server directory rollback or conflicting revision");
  }
  return out;
}

core::Result<Verified> Verify(const Envelope& envelope, core::ByteView trust,
                              const Cursor& previous, std::chrono::system_clock::time_point now) {
  return verifyAt(envelope, trust, previous, unixSeconds(now));
}

}  // namespace velmor::serverlist
