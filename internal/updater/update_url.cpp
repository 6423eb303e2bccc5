/*
 * Parses just enough of an absolute URL for the update rules: a lower-cased scheme, the host after
 * any user part, whether a user part was present, and a percent-decoded path without query or
 * fragment. plainHost and onHost then compare hosts as exact strings.
 */
#include "updater/update_url.h"

#include <algorithm>
#include <cctype>

namespace velmor::updater {
namespace {

const core::Error& errBadURL() {
  static const core::Error e = core::Error::New("invalid address");
  return e;
}

bool schemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool hasBlankOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

core::Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: in "a%4" i is 1 and 1 + 2 = 3 is not below the size 3, so
    // the address is refused.
    if (i + 2 >= text.size()) return errBadURL();
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return errBadURL();
    // %2e decodes to '.', so the manifest's ".." check on the decoded path also sees encoded dots.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

core::Result<UpdateURL> parseURL(std::string_view text) {
  if (text.empty() || hasBlankOrControl(text)) return errBadURL();
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::isalpha(static_cast<unsigned char>(text[0])) ||
      !std::all_of(text.begin(), text.begin() + colon, schemeChar))
    return errBadURL();
  UpdateURL out;
  for (char c : text.substr(0, colon))
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return errBadURL();
  rest.remove_prefix(2);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // rfind takes the last '@', so in a@b@host the host is host.
  const std::size_t at = authority.rfind('@');
  out.userInfo = at != std::string_view::npos;
  // The host keeps any port, so onHost's exact comparison with a host that has no port refuses an
  // address with one.
  out.host = std::string(out.userInfo ? authority.substr(at + 1) : authority);
  // An address with nothing after the authority leaves path empty, which fails the manifest's
  // prefix check.
  if (authorityEnd == std::string_view::npos) return out;
  rest.remove_prefix(authorityEnd);
  auto path = percentDecode(rest.substr(0, rest.find_first_of("?#")));
  if (!path) return path.error();
  out.path = std::move(*path);
  return out;
}

bool plainHost(std::string_view host) {
  return !host.empty() && host.find_first_of(":/@?#[]\\%") == std::string_view::npos &&
         !hasBlankOrControl(host);
}

bool onHost(const UpdateURL& url, std::string_view host) {
  return url.scheme == "https" && !host.empty() && url.host == host;
}

}  // namespace velmor::updater
