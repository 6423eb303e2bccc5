// The records of the loopback control interface, shared by the service side and the control
// client: the endpoint file control.json, the request body and the response body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/json.h"
#include "settings/preferences.h"
#include "desktop/state.h"
#include "protocol/records.h"

namespace velmor::agent {

// The endpoint file's name in the service's data directory.
inline constexpr std::string_view kEndpointFileName = "control.json";
// The one route of the control interface.
inline constexpr std::string_view kControlPath = "/control";
// The only accepted scheme word, with its single space.
inline constexpr std::string_view kBearerPrefix = "Bearer ";
// A request body is one JSON value that must end within this many bytes.
inline constexpr std::size_t kMaxRequestBytes = 8192;

// Operation names, compared byte for byte.
inline constexpr std::string_view kOpState = "state";
inline constexpr std::string_view kOpStart = "start";
inline constexpr std::string_view kOpStop = "stop";
inline constexpr std::string_view kOpAction = "action";
inline constexpr std::string_view kOpNewIP = "new-ip";
inline constexpr std::string_view kOpUpdateReady = "update-ready";

// Answer texts.
inline constexpr std::string_view kForbiddenBody = "forbidden\n";
inline constexpr std::string_view kInvalidRequestBody = "invalid request\n";
inline constexpr std::string_view kUnknownOperation = "unknown control operation";
inline constexpr std::string_view kUpdateNotReady = "VPN is active or updates are disabled";

// control.json: where the service listens and the bearer token it expects.
struct Endpoint {
  std::string Address;  // "127.0.0.1:<port>"
  std::string Token;    // 64 lower-case hex digits

  bool operator==(const Endpoint&) const = default;
};

// The body of a call. Preferences travels with every request (callers send an all-empty
// record); no operation reads it.
struct Request {
  std::string Op;
  settings::Preferences Preferences;
  protocol::Action Action;  // the server command of the operation "action"
};

// The body of every 200 answer.
struct Response {
  desktop::State State;  // taken after the operation; Status shows the host's last error
  std::string Error;     // the operation's own error, "" on success

  bool operator==(const Response&) const = default;
};

constexpr auto json_fields(std::type_identity<Endpoint>) {
  using core::json::field;
  return std::tuple{field("Address", &Endpoint::Address), field("Token", &Endpoint::Token)};
}

constexpr auto json_fields(std::type_identity<Request>) {
  using core::json::field;
  return std::tuple{field("Op", &Request::Op), field("Preferences", &Request::Preferences),
                    field("Action", &Request::Action)};
}

constexpr auto json_fields(std::type_identity<Response>) {
  using core::json::field;
  return std::tuple{field("State", &Response::State), field("Error", &Response::Error)};
}

}  // namespace velmor::agent
