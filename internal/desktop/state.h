// State: the engine's snapshot record. The control interface carries it as JSON (keys in this
// order) and the window reads it; a snapshot shares no list with the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "protocol/records.h"
#include "serverlist/directory.h"

namespace velmor::desktop {

// The status texts. They are Russian phrases that double as keys of the text catalogue.
inline constexpr std::string_view kStatusConnecting = "Подключение…";
inline constexpr std::string_view kStatusOnline = "В сети · защищённое соединение";
// printf form: the wait in whole seconds.
inline constexpr const char* kStatusReconnectFormat = "Переподключение через %d сек…";
inline constexpr std::string_view kStatusOff = "Выключено";
// Followed by the error text.
inline constexpr std::string_view kStatusErrorPrefix = "Ошибка: ";

struct State {
  std::string ServerAddress;                // host:port of the current or last session attempt
  std::vector<serverlist::Server> Servers;  // the valid signed directory; snapshots only
  std::string Transport;                    // "TCP", "UDP" or "GRE"
  std::int64_t DirectPeers = 0;             // peers heard directly in the last 10 s; snapshots only
  std::int64_t SecurePeers = 0;             // peers with a secure channel; snapshots only
  bool Busy = false;                        // started and the connection task has not ended
  bool Connected = false;                   // an authenticated server session is live
  std::string Status;
  protocol::DeviceInfo Self;
  std::vector<protocol::NetworkInfo> Networks;
  std::string Notice;             // text of the last action result
  std::uint64_t NoticeID = 0;     // grows with every action result
  std::uint64_t Connections = 0;  // successful authentications since creation or forgetting
  std::uint64_t Sent = 0;         // tunnel bytes handed to the peer transport since Start
  std::uint64_t Received = 0;     // tunnel bytes delivered from the peer transport since Start

  bool operator==(const State&) const = default;
};

constexpr auto json_fields(std::type_identity<State>) {
  using core::json::field;
  using R = State;
  return std::tuple{field("ServerAddress", &R::ServerAddress),
                    field("Servers", &R::Servers),
                    field("Transport", &R::Transport),
                    field("DirectPeers", &R::DirectPeers),
                    field("SecurePeers", &R::SecurePeers),
                    field("Busy", &R::Busy),
                    field("Connected", &R::Connected),
                    field("Status", &R::Status),
                    field("Self", &R::Self),
                    field("Networks", &R::Networks),
                    field("Notice", &R::Notice),
                    field("NoticeID", &R::NoticeID),
                    field("Connections", &R::Connections),
                    field("Sent", &R::Sent),
                    field("Received", &R::Received)};
}

}  // namespace velmor::desktop
