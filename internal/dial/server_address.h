// Server addresses as the user types them: host and port, checked before they are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace velmor::dial {

// Checks "host:port" ("[v6]:port" for an IPv6 host) after trimming white space: a host that is
// an IP literal or a plain DNS name of ASCII letters, digits and hyphens, and a port from 1 to
// 65535. Fails with ErrServerAddressMissing(), ErrServerAddressInvalid() or
// ErrServerPortInvalid().
core::Error ValidateServerAddress(std::string_view address);

// Joins the settings dialog's host and port fields (trimmed; brackets around a host with a
// colon) and validates the result.
core::Result<std::string> JoinServerAddress(std::string_view host, std::string_view port);

// "Введите IP/домен и порт сервера"
const core::Error& ErrServerAddressMissing();
// "Некорректный адрес сервера"
const core::Error& ErrServerAddressInvalid();
// "Порт сервера должен быть числом от 1 до 65535"
const core::Error& ErrServerPortInvalid();

// A decimal port from 1 to 65535, digits only.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace velmor::dial
