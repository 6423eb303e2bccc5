#include "agent/remote_endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/control_records.h"
#include "core/bytes.h"
#include "core/file.h"
#include "core/json.h"
#include "core/net.h"
#include "platform/environment.h"

namespace velmor::agent {

namespace {

// control.json is a few dozen bytes; anything far larger is not an endpoint.
constexpr std::size_t kMaxEndpointFileBytes = 64 * 1024;

bool isLoopback(const in_addr& ip) { return (ntohl(ip.s_addr) >> 24) == 127; }

// The IPv4 address of host: a dotted literal, or a name looked up for IPv4 only.
bool resolveIPv4(const std::string& host, in_addr& out) {
  if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  out = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  ::freeaddrinfo(list);
  return true;
}

}  // namespace

const core::Error& ErrServiceNotRunning() {
  static const core::Error e = core::Error::New(
      "Служба Velmor не запущена. Переустановите клиент или запустите службу VelmorClient.");
  return e;
}

const core::Error& ErrInvalidServiceEndpoint() {
  static const core::Error e = core::Error::New("invalid service endpoint");
  return e;
}

const core::Error& ErrInvalidLocalEndpoint() {
  static const core::Error e = core::Error::New("invalid local endpoint");
  return e;
}

std::string endpointFilePath() {
  return platform::DataDirectory() + "/" + std::string(kEndpointFileName);
}

core::Result<std::string> loopbackAddress(std::string_view address) {
  auto hp = core::SplitHostPort(address);
  if (!hp || hp->host.empty()) return ErrInvalidLocalEndpoint();
  auto port = core::ParsePort(hp->port);
  if (!port) return ErrInvalidLocalEndpoint();
  in_addr ip{};
  if (!resolveIPv4(hp->host, ip) || !isLoopback(ip)) return ErrInvalidLocalEndpoint();
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ip, text, sizeof text);
  return std::string(text) + ":" + std::to_string(*port);
}

core::Result<localEndpoint> readLocalEndpoint(const std::string& path) {
  auto data = core::ReadFile(path, kMaxEndpointFileBytes);
  if (!data) {
    if (data.error().is(core::ErrFileTooLarge())) return ErrInvalidServiceEndpoint();
    return ErrServiceNotRunning();
  }
  endpoint file;
  if (core::json::Decode(core::as_text(*data), file)) return ErrInvalidServiceEndpoint();
  auto address = loopbackAddress(file.Address);
  if (!address || file.Token.size() != kTokenLength) return ErrInvalidLocalEndpoint();
  return localEndpoint{std::move(*address), std::move(file.Token)};
}

}  // namespace velmor::agent
