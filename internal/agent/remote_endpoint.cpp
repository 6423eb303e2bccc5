/*
 * Finds and checks where the service listens. The path comes from the platform data directory, and
 * the file is read up to a size cap and decoded as JSON. Its address must resolve to a 127.x.x.x
 * IPv4 address with a valid port, and its token must be kTokenLength characters long. An
 * unreadable file means the service is not running. An oversized or undecodable file is an invalid
 * service endpoint. A bad address or token is an invalid local endpoint.
 */
#include "agent/remote_endpoint.h"

#include "agent/control_records.h"
#include "core/bytes.h"
#include "core/file.h"
#include "core/json.h"
#include "core/net.h"
#include "core/resolve.h"
#include "platform/environment.h"

namespace velmor::agent {

namespace {

// control.json is a few dozen bytes; anything far larger is not an endpoint.
constexpr std::size_t kMaxEndpointFileBytes = 64 * 1024;

bool isLoopback(const core::IPv4Bytes& ip) { return ip[0] == 127; }

// The IPv4 address of host: a dotted literal, or the first address of a name looked up for
// IPv4 only.
std::optional<core::IPv4Bytes> resolveIPv4(const std::string& host) {
  if (auto ip = core::ParseIPv4Bytes(host)) return ip;
  auto found = core::LookupHost(core::Context::Background(), host, AF_INET);
  if (!found) return std::nullopt;
  return core::ParseIPv4Bytes(found->front());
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
  auto ip = resolveIPv4(hp->host);
  if (!ip || !isLoopback(*ip)) return ErrInvalidLocalEndpoint();
  return core::IPv4Text(*ip) + ":" + std::to_string(*port);
}

// Only a file over the size cap is an invalid endpoint. Every other read error, a missing file
// included, is reported as the service not running.
core::Result<LocalEndpoint> readLocalEndpoint(const std::string& path) {
  auto data = core::ReadFile(path, kMaxEndpointFileBytes);
  if (!data) {
    if (data.error().is(core::ErrFileTooLarge())) return ErrInvalidServiceEndpoint();
    return ErrServiceNotRunning();
  }
  Endpoint file;
  if (core::json::Decode(core::as_text(*data), file)) return ErrInvalidServiceEndpoint();
  auto address = loopbackAddress(file.Address);
  if (!address || file.Token.size() != kTokenLength) return ErrInvalidLocalEndpoint();
  return LocalEndpoint{std::move(*address), std::move(file.Token)};
}

}  // namespace velmor::agent
