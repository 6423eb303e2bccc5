// The control client's reading of the endpoint file: where the service listens and the token it
// expects. The file is read afresh for every call, so a restarted service (new port, new token)
// is found by the next call; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace velmor::agent {

// A bearer token is exactly this many characters (64 hexadecimal digits).
inline constexpr std::size_t kTokenLength = 64;

// "Служба Velmor не запущена. Переустановите клиент или запустите службу VelmorClient."
const core::Error& ErrServiceNotRunning();
// "invalid service endpoint": the file is not an endpoint record.
const core::Error& ErrInvalidServiceEndpoint();
// "invalid local endpoint": not a loopback IPv4 address, or a token of the wrong length.
const core::Error& ErrInvalidLocalEndpoint();

// A checked endpoint, ready to be called.
struct LocalEndpoint {
  std::string address;  // numeric loopback IPv4 address and port, the one to dial
  std::string token;
};

// %ProgramData%/Orvantis/device/control.json, from the environment of this process.
std::string endpointFilePath();

// Reads and checks the endpoint file at path.
core::Result<LocalEndpoint> readLocalEndpoint(const std::string& path);

// The numeric form of address when it resolves as an IPv4 TCP address on a loopback IP.
core::Result<std::string> loopbackAddress(std::string_view address);

}  // namespace velmor::agent
