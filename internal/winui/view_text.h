// The texts the window shows for a state, apart from any toolkit: the status line, the footer
// and the rows of the network tree. Texts meant for the user are Russian keys put through the
// translation given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/state.h"
#include "protocol/records.h"

namespace velmor::winui {

using Translate = std::function<std::string(std::string_view)>;

inline constexpr std::string_view kStatusOff = "Выключено";
inline constexpr std::string_view kFooterFormat = "Сети: %d   ↑ %.1f КБ   ↓ %.1f КБ";
inline constexpr std::string_view kOwnerMark = "  [владелец]";
inline constexpr std::string_view kAdminMark = "  [админ]";
inline constexpr std::string_view kSelfMark = "  (вы)";
inline constexpr std::string_view kLatencyFormat = "%dмс";
inline constexpr std::string_view kNoLatency = "—";

// What a row of the tree stands for. A network row has the network's ID, the user's Role in it
// and its Name; a computer row has the network's ID and the computer's ID, IP, Role and Name.
struct Node {
  std::string NetworkID;
  std::string DeviceID;
  std::string IP;
  std::string Role;
  std::string Name;

  bool operator==(const Node&) const = default;
};

// The images of the tree's rows.
enum class SignalImage { offline = 0, online = 1, network = 2 };

// The status line before translation: connected, "<Transport> · P2P: <direct> · Internet:
// <secure - direct>"; otherwise the state's Status, or "Выключено" when it is empty.
std::string statusLine(const desktop::State& state);

// The footer: when connected, the network count and the traffic in KiB (translated); otherwise
// the server address of the profile.
std::string footerLine(const desktop::State& state, const std::string& address,
                       const Translate& tr);

std::int64_t onlineCount(const protocol::NetworkInfo& network);

// "<Name>  (<online>/<Count>)"
std::string networkRowText(const protocol::NetworkInfo& network);

// "<Name>[  [<route> · <latency>]]   <IP>[  [владелец]|  [админ]][  (вы)]"; the route part only
// for another computer that is online and has a route label.
std::string computerRowText(const protocol::DeviceInfo& device, const std::string& selfID,
                            const Translate& tr);

SignalImage computerImage(const protocol::DeviceInfo& device);

// printf-style filling of a (translated) format with one number, or with numbers.
std::string formatText(const std::string& format, long long n);
std::string formatFooter(const std::string& format, long long networks, double sentKiB,
                         double receivedKiB);

}  // namespace velmor::winui
