/*
 * Validates a server address as the user typed it. The text is trimmed and split into host and
 * port; the host must be an IP literal or a DNS name made of ASCII labels, and the port must parse
 * to a value from 1 to 65535. JoinServerAddress builds the text from the dialog's separate fields
 * and then runs the same check, so both paths accept exactly the same addresses. The three error
 * objects are function-local statics shared by reference.
 */
#include "dial/server_address.h"

#include "core/net.h"
#include "core/utf8.h"

namespace velmor::dial {

namespace {

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_ip_literal(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;
  return core::ParseIPv4Bytes(host) || core::ParseIPv6Bytes(host);
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Walks the name one label at a time. For the last label find returns npos, and substr(0, npos)
// takes the rest of the name. A trailing or doubled dot leaves an empty label, which fails.
// Example: "a.b" checks "a", then "b", and returns true.
bool valid_host_name(std::string_view host) {
  if (host.size() > kMaxHostNameBytes) return false;
  for (;;) {
    auto dot = host.find('.');
    if (!valid_label(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<std::uint16_t> parsePort(std::string_view text) {
  auto port = core::ParsePort(text);
  // Zero parses as a number but is refused, so only 1 to 65535 pass.
  if (!port || *port == 0) return std::nullopt;
  return *port;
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
  auto hp = core::SplitHostPort(core::TrimSpace(address));
  // An address that does not split, or splits with an empty host, reports the missing-address
  // error before any host or port check.
  if (!hp || hp->host.empty()) return ErrServerAddressMissing();
  if (!is_ip_literal(hp->host) && !valid_host_name(hp->host)) return ErrServerAddressInvalid();
  if (!parsePort(hp->port)) return ErrServerPortInvalid();
  return {};
}

core::Result<std::string> JoinServerAddress(std::string_view host, std::string_view port) {
  std::string address = core::JoinHostPort(core::TrimSpace(host), core::TrimSpace(port));
  if (auto err = ValidateServerAddress(address)) return err;
  return address;
}

}  // namespace velmor::dial
