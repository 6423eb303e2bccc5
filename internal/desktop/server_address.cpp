/*
 * Checks a user-entered server address of the form host:port. The text is trimmed of Unicode white
 * space at both ends, then split into host and port. The host must be an IPv4 or IPv6 literal or a
 * name made of letter, digit and hyphen labels. The port must be a decimal number from 1 to 65535.
 * Each kind of failure maps to one shared error, and JoinServerAddress builds the string from
 * separate fields before running the same check.
 */
#include "desktop/server_address.h"

#include <arpa/inet.h>

#include "core/net.h"

namespace velmor::desktop {

namespace {

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::uint32_t kMaxPort = 65535;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence of n bytes at p; 0xFFFFFFFF when it is not one.
char32_t decode(const unsigned char* p, std::size_t n) {
  if (n == 1) return p[0] < 0x80 ? p[0] : 0xFFFFFFFF;
  // Keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for n of 2, 3 or 4. Example: C2 A0
  // gives 2, then (2<<6)|0x20 = 0xA0.
  char32_t c = p[0] & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (p[i] & 0x3f);
  }
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

// Length of the white space character that starts text, or 0.
std::size_t leading_space(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Reads p[0] without a size check, so text must not be empty; trimSpace checks this before each
  // call.
  std::size_t n = sequence_length(p[0]);
  if (n == 0 || n > text.size()) return 0;
  return is_unicode_space(decode(p, n)) ? n : 0;
}

// Length of the white space character that ends text, or 0.
std::size_t trailing_space(std::string_view text) {
  // Steps back over continuation bytes to the lead byte. Example: a text ending E3 80 80 finds the
  // lead at n=3 and decodes U+3000, so 3 bytes are removed.
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data() + text.size() - n);
    if ((p[0] & 0xc0) == 0x80) continue;
    // A lead byte whose length does not reach exactly to the end means the last character is not
    // whole, so nothing is trimmed.
    if (sequence_length(p[0]) != n) return 0;
    return is_unicode_space(decode(p, n)) ? n : 0;
  }
  return 0;
}

bool is_ip_literal(const std::string& host) {
  // An embedded zero byte would cut c_str() short, letting inet_pton accept only a prefix of the
  // host.
  if (host.find('\0') != std::string::npos) return false;
  // Sized for IPv6, which also holds an IPv4 address.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool valid_label(std::string_view label) {
  // A label must be 1 to 63 bytes of ASCII letters, digits or hyphens and must not start or end
  // with a hyphen; an underscore fails.
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_host_name(std::string_view host) {
  if (host.size() > kMaxHostNameBytes) return false;
  for (;;) {
    auto dot = host.find('.');
    // Splitting at each dot makes "a..b" or a trailing dot produce an empty label, which fails.
    if (!valid_label(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = leading_space(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = trailing_space(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking after every digit stops the value before uint32 could overflow; leading zeros pass,
    // so "0080" gives 80.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxPort) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

const core::Error& ErrServerAddressMissing() {
  static const core::Error e = core::Error::New("Введите IP/домен и порт сервера");
  return e;
}

const core::Error& ErrServerAddressInvalid() {
  static const core::Error e = core::Error::New("Некорректный адрес сервера");
  return e;
}

const core::Error& ErrServerPortInvalid() {
  static const core::Error e = core::Error::New("Порт сервера должен быть числом от 1 до 65535");
  return e;
}

core::Error ValidateServerAddress(std::string_view address) {
  auto hp = core::SplitHostPort(trimSpace(address));
  if (!hp || hp->host.empty()) return ErrServerAddressMissing();
  // IPv6 hosts contain colons, which no label accepts, so they pass only through the literal
  // check.
  if (!is_ip_literal(hp->host) && !valid_host_name(hp->host)) return ErrServerAddressInvalid();
  if (!parsePort(hp->port)) return ErrServerPortInvalid();
  return {};
}

core::Result<std::string> JoinServerAddress(std::string_view host, std::string_view port) {
  // Each field is trimmed before joining, so spaces around the host do not end up inside the
  // joined string.
  std::string address = core::JoinHostPort(trimSpace(host), trimSpace(port));
  if (auto err = ValidateServerAddress(address)) return err;
  return address;
}

}  // namespace velmor::desktop
