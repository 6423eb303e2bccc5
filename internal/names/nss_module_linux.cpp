// nss_velmor: the host's lookups of the zone, for machines without systemd-resolved. glibc
// loads it into every program that looks up a host name when nsswitch.conf names it:
//
//   hosts: files velmor [!UNAVAIL=return] dns
//
// Names outside the zones are not its business (UNAVAIL: the next source answers them). Names
// inside are asked of the loopback responder and nowhere else: found, or NOTFOUND, which ends
// the lookup there, so that no .velmor name ever reaches the network's DNS servers, also while
// the agent is not running (the responder's port then refuses at once).
//
// The query carries EDNS padding up to kPaddedQueryBytes, so that the responder, which never
// sends more over UDP than it received, has room for the whole answer.
#include <errno.h>
#include <netdb.h>
#include <nss.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/socket_api.h"
#include "names/dns_client.h"
#include "names/dns_message.h"
#include "names/host_resolver.h"
#include "names/label.h"

namespace {

using velmor::names::kTypeA;
using velmor::names::kTypePTR;

// Where the responder listens; a test may name another loopback address and port.
constexpr const char* kResponderVariable = "VELMOR_NSS_RESPONDER";

std::string lowerName(const char* name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool inZone(const std::string& name) {
  const std::string zone(velmor::names::kZone);
  return name == zone || (name.size() > zone.size() + 1 && name.ends_with("." + zone));
}

sockaddr_in responder() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  const auto& a = velmor::names::kLoopbackResponder;
  std::memcpy(&sa.sin_addr, a.data(), a.size());
  // secure_getenv: a program that runs with more rights than its caller ignores it.
  if (const char* text = ::secure_getenv(kResponderVariable)) {
    const std::string value(text);
    const auto colon = value.rfind(':');
    in_addr address{};
    if (colon != std::string::npos &&
        ::inet_pton(AF_INET, value.substr(0, colon).c_str(), &address) == 1 &&
        (ntohl(address.s_addr) >> 24) == 127) {
      sa.sin_addr = address;
      sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(value.c_str() + colon + 1)));
    }
  }
  return sa;
}

struct Found {
  std::vector<std::uint8_t> data;  // the address or the name pointed to
  bool none = false;               // the responder said there is none
};

// Asks the responder: found, none, or no answer at all.
std::optional<Found> lookup(const std::string& name, std::uint16_t type) {
  const sockaddr_in to = responder();
  velmor::core::IPv4Bytes address;
  std::memcpy(address.data(), &to.sin_addr, address.size());
  const auto reply = velmor::names::AskResponder(address, ntohs(to.sin_port), name, type);
  if (!reply) return std::nullopt;
  if (!reply->found()) return Found{{}, true};
  if (type == kTypePTR) return Found{{reply->target.begin(), reply->target.end()}, false};
  return Found{reply->address, false};
}

// Carves aligned pieces out of the caller's buffer.
class Arena {
 public:
  Arena(char* buffer, std::size_t size) : p_(buffer), left_(size) {}
  void* take(std::size_t bytes) {
    const std::size_t pad = (alignof(std::max_align_t) -
                             reinterpret_cast<std::uintptr_t>(p_) % alignof(std::max_align_t)) %
                            alignof(std::max_align_t);
    if (pad + bytes > left_) return nullptr;
    void* out = p_ + pad;
    p_ += pad + bytes;
    left_ -= pad + bytes;
    return out;
  }
  char* copy(const std::string& text) {
    auto* out = static_cast<char*>(take(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  }

 private:
  char* p_;
  std::size_t left_;
};

nss_status notFound(int* errnop, int* herrnop) {
  *errnop = ENOENT;
  *herrnop = HOST_NOT_FOUND;
  return NSS_STATUS_NOTFOUND;
}
nss_status notOurs(int* errnop, int* herrnop) {
  *errnop = ENOENT;
  *herrnop = NO_DATA;
  return NSS_STATUS_UNAVAIL;
}
nss_status tooSmall(int* errnop, int* herrnop) {
  *errnop = ERANGE;
  *herrnop = NETDB_INTERNAL;
  return NSS_STATUS_TRYAGAIN;
}

// Fills a hostent with one name and one IPv4 address.
nss_status fillHost(const std::string& name, const std::uint8_t* address, hostent* host,
                    char* buffer, std::size_t size, int* errnop, int* herrnop) {
  Arena arena(buffer, size);
  char* hostName = arena.copy(name);
  auto* bytes = static_cast<char*>(arena.take(4));
  auto** addresses = static_cast<char**>(arena.take(2 * sizeof(char*)));
  auto** aliases = static_cast<char**>(arena.take(sizeof(char*)));
  if (!hostName || !bytes || !addresses || !aliases) return tooSmall(errnop, herrnop);
  std::memcpy(bytes, address, 4);
  addresses[0] = bytes;
  addresses[1] = nullptr;
  aliases[0] = nullptr;
  host->h_name = hostName;
  host->h_aliases = aliases;
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_addr_list = addresses;
  return NSS_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] nss_status _nss_velmor_gethostbyname4_r(const char* name,
                                                                       gaih_addrtuple** pat,
                                                                       char* buffer, size_t buflen,
                                                                       int* errnop, int* herrnop,
                                                                       int32_t* ttlp) {
  const std::string lower = lowerName(name);
  if (!inZone(lower)) return notOurs(errnop, herrnop);
  const auto found = lookup(lower, kTypeA);
  if (!found || found->none || found->data.size() != 4) return notFound(errnop, herrnop);
  Arena arena(buffer, buflen);
  char* hostName = arena.copy(lower);
  auto* tuple = static_cast<gaih_addrtuple*>(arena.take(sizeof(gaih_addrtuple)));
  if (!hostName || !tuple) return tooSmall(errnop, herrnop);
  std::memset(tuple, 0, sizeof *tuple);
  tuple->name = hostName;
  tuple->family = AF_INET;
  std::memcpy(tuple->addr, found->data.data(), 4);
  *pat = tuple;
  if (ttlp) *ttlp = 0;
  return NSS_STATUS_SUCCESS;
}

[[gnu::visibility("default")]] nss_status _nss_velmor_gethostbyname3_r(const char* name, int af,
                                                                       hostent* host, char* buffer,
                                                                       size_t buflen, int* errnop,
                                                                       int* herrnop, int32_t* ttlp,
                                                                       char** canonp) {
  const std::string lower = lowerName(name);
  if (!inZone(lower)) return notOurs(errnop, herrnop);
  if (af != AF_INET) return notFound(errnop, herrnop);  // the zone holds IPv4 addresses only
  const auto found = lookup(lower, kTypeA);
  if (!found || found->none || found->data.size() != 4) return notFound(errnop, herrnop);
  const nss_status status =
      fillHost(lower, found->data.data(), host, buffer, buflen, errnop, herrnop);
  if (status == NSS_STATUS_SUCCESS) {
    if (ttlp) *ttlp = 0;
    if (canonp) *canonp = host->h_name;
  }
  return status;
}

[[gnu::visibility("default")]] nss_status _nss_velmor_gethostbyname2_r(const char* name, int af,
                                                                       hostent* host, char* buffer,
                                                                       size_t buflen, int* errnop,
                                                                       int* herrnop) {
  return _nss_velmor_gethostbyname3_r(name, af, host, buffer, buflen, errnop, herrnop, nullptr,
                                      nullptr);
}

[[gnu::visibility("default")]] nss_status _nss_velmor_gethostbyname_r(const char* name,
                                                                      hostent* host, char* buffer,
                                                                      size_t buflen, int* errnop,
                                                                      int* herrnop) {
  return _nss_velmor_gethostbyname3_r(name, AF_INET, host, buffer, buflen, errnop, herrnop, nullptr,
                                      nullptr);
}

[[gnu::visibility("default")]] nss_status _nss_velmor_gethostbyaddr2_r(
    const void* addr, socklen_t len, int af, hostent* host, char* buffer, size_t buflen,
    int* errnop, int* herrnop, int32_t* ttlp) {
  const auto* a = static_cast<const std::uint8_t*>(addr);
  if (af != AF_INET || len != 4 || a[0] != 10 || a[1] != 204) return notOurs(errnop, herrnop);
  const std::string reverse = std::to_string(a[3]) + "." + std::to_string(a[2]) + "." +
                              std::string(velmor::names::kReverseZone);
  const auto found = lookup(reverse, kTypePTR);
  if (!found || found->none || found->data.empty()) return notFound(errnop, herrnop);
  const std::string target(found->data.begin(), found->data.end());
  if (!inZone(target)) return notFound(errnop, herrnop);
  if (ttlp) *ttlp = 0;
  return fillHost(target, a, host, buffer, buflen, errnop, herrnop);
}

[[gnu::visibility("default")]] nss_status _nss_velmor_gethostbyaddr_r(const void* addr,
                                                                      socklen_t len, int af,
                                                                      hostent* host, char* buffer,
                                                                      size_t buflen, int* errnop,
                                                                      int* herrnop) {
  return _nss_velmor_gethostbyaddr2_r(addr, len, af, host, buffer, buflen, errnop, herrnop,
                                      nullptr);
}

}  // extern "C"
