#include "serverlist/address.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/net.h"
#include "core/utf8.h"

namespace velmor::serverlist {
namespace {

// White space is looked for only at the two ends of the address; any other non-ASCII character
// is refused later as a DNS character.
bool hasSpaceAtAnEnd(std::string_view s) {
  auto first = core::DecodeFirstRune(s), last = core::DecodeLastRune(s);
  return (first && core::IsSpaceRune(first->code)) || (last && core::IsSpaceRune(last->code));
}

// Splitting refuses brackets anywhere but around the host, as a strict host:port parser does.
core::Result<core::HostPort> splitAddress(std::string_view address) {
  auto hp = core::SplitHostPort(address);
  if (!hp) return hp.error();
  std::size_t host_end = address.size() - hp->port.size() - 1;
  bool bracketed = address.front() == '[';
  std::string_view after_open = address.substr(bracketed ? 1 : 0);
  std::string_view after_close = address.substr(bracketed ? host_end : 0);
  if (after_open.find('[') != std::string_view::npos ||
      after_close.find(']') != std::string_view::npos) {
    return core::Error::New("unexpected bracket in address");
  }
  return hp;
}

// 1 to 65535 with no zero in front: the one spelling of each port, as the address is canonical.
bool validPort(std::string_view port) {
  auto value = core::ParsePort(port);
  return value && *value != 0 && port.front() != '0';
}

using core::IPv6Bytes;

// Standard IPv4 text; the unspecified, broadcast and multicast addresses are no server.
core::Result<std::string> canonicalIPv4(const std::uint8_t* a) {
  bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool broadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  bool multicast = (a[0] & 0xf0) == 0xe0;
  if (unspecified || broadcast || multicast) return core::Error::New("invalid server IP");
  char text[INET_ADDRSTRLEN];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return std::string(text);
}

// RFC 5952 text: lower-case groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::".
std::string ipv6Text(const IPv6Bytes& a) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (a[2 * i] << 8) | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = (j == i) ? i + 1 : j;
  }
  std::string out;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

core::Result<std::string> canonicalIPv6(const IPv6Bytes& a) {
  if (core::IsIPv4Mapped(a)) return canonicalIPv4(a.data() + 12);
  bool unspecified = true;
  for (auto b : a) unspecified = unspecified && b == 0;
  if (unspecified || a[0] == 0xff) return core::Error::New("invalid server IP");
  return ipv6Text(a);
}

// The canonical text of an IP literal host; nullopt when the host is no IP literal.
std::optional<core::Result<std::string>> canonicalIP(const std::string& host) {
  if (auto v4 = core::ParseIPv4Bytes(host)) return canonicalIPv4(v4->data());
  if (auto v6 = core::ParseIPv6Bytes(host)) return canonicalIPv6(*v6);
  return std::nullopt;
}

bool dnsCharacter(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

core::Result<std::string> canonicalDNSName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.size() > kMaxDNSNameBytes) return core::Error::New("invalid DNS name");
  std::string_view rest = name;
  for (;;) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxDNSLabelBytes || label.front() == '-' ||
        label.back() == '-') {
      return core::Error::New("invalid DNS label");
    }
    for (char c : label) {
      if (!dnsCharacter(c)) return core::Error::New("invalid DNS character");
    }
    if (dot == std::string_view::npos) return name;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

core::Result<std::string> canonicalAddress(std::string_view address) {
  if (address.size() > kMaxAddressBytes || hasSpaceAtAnEnd(address)) {
    return core::Error::New("invalid server address");
  }
  auto hp = splitAddress(address);
  if (!hp || hp->host.empty()) return core::Error::New("server address requires host and port");
  if (!validPort(hp->port)) return core::Error::New("invalid server port");
  if (auto ip = canonicalIP(hp->host)) {
    if (!*ip) return ip->error();
    return core::JoinHostPort(**ip, hp->port);
  }
  auto name = canonicalDNSName(hp->host);
  if (!name) return name.error();
  return *name + ":" + hp->port;
}

}  // namespace velmor::serverlist
