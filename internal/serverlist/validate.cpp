/*
 * Checks a decoded directory in a fixed order: lifetime and revision, whether now lies in its
 * validity window, the server count, then each server. Each server's ID, canonical address,
 * fingerprint and protocols are checked in turn. One Seen record is shared across the loop, so an
 * ID or address that repeats an earlier server's is refused. The first failing check's text is
 * returned, and an empty error means the directory passed.
 */
#include "serverlist/validate.h"

#include <set>
#include <string>

#include "core/bytes.h"
#include "serverlist/address.h"

namespace velmor::serverlist {
namespace {

core::Error checkLifetime(const Directory& d) {
  // IssuedAt > 0 and ExpiresAt > IssuedAt keep the difference inside the signed range.
  if (d.Version == 0 || d.IssuedAt <= 0 || d.IssuedAt >= d.ExpiresAt ||
      d.ExpiresAt - d.IssuedAt > kMaxLifetimeSeconds) {
    return core::Error::New("invalid directory lifetime or revision");
  }
  return {};
}

core::Error checkCurrent(const Directory& d, std::int64_t now_unix) {
  // Written as IssuedAt - skew so that no sum can overflow; IssuedAt is positive here.
  if (d.IssuedAt - kClockSkewSeconds > now_unix || now_unix >= d.ExpiresAt) {
    return core::Error::New("directory is not current");
  }
  return {};
}

bool validServerID(const std::string& id) {
  if (id.empty() || id.size() > kMaxServerIDBytes) return false;
  for (char c : id) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool validFingerprint(const std::string& fingerprint) {
  // This passes any hex text that decodes to exactly 32 bytes, that is, 64 hex digits.
  auto raw = core::hex_decode(fingerprint);
  return raw && raw->size() == kFingerprintBytes;
}

core::Error checkProtocols(const std::vector<std::string>& protocols) {
  if (protocols.empty() || protocols.size() > kMaxProtocols) {
    return core::Error::New("invalid protocol count");
  }
  std::set<std::string> seen;
  for (const auto& p : protocols) {
    if (p != "tcp" && p != "udp" && p != "gre") return core::Error::New("unknown server protocol");
    if (!seen.insert(p).second) return core::Error::New("duplicate server protocol");
  }
  return {};
}

// What the servers before the current one already claimed.
struct Seen {
  std::set<std::string> ids;
  std::set<std::string> addresses;
};

core::Error checkServer(const Server& s, Seen& seen) {
  // Because of short-circuiting, insert runs only for a well-formed ID, and a false second result
  // refuses a repeat.
  if (!validServerID(s.ID) || !seen.ids.insert(s.ID).second) {
    return core::Error::New("invalid or duplicate server ID");
  }
  auto canonical = canonicalAddress(s.Address);
  if (!canonical) return canonical.error();
  // Addresses are compared in canonical form, so Example.com.:443 and example.com:443 collide.
  if (!seen.addresses.insert(*canonical).second) {
    return core::Error::New("duplicate server address");
  }
  if (!validFingerprint(s.Fingerprint)) return core::Error::New("invalid TLS fingerprint");
  return checkProtocols(s.Protocols);
}

}  // namespace

core::Error validateDirectory(const Directory& directory, std::int64_t now_unix) {
  if (auto e = checkLifetime(directory)) return e;
  if (auto e = checkCurrent(directory, now_unix)) return e;
  if (directory.Servers.empty() || directory.Servers.size() > kMaxServers) {
    return core::Error::New("invalid server count");
  }
  Seen seen;
  for (const auto& server : directory.Servers) {
    if (auto e = checkServer(server, seen)) return e;
  }
  return {};
}

}  // namespace velmor::serverlist
