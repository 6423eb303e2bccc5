/*
 * Builds the plain-text status report from the agent's state, using the same translated texts the
 * desktop window shows. RenderStatus writes the status line from StatusLine, then the name, IP and
 * server lines, taking each from the state or from the optional stored preferences. It then writes
 * a row per network from NetworkRow and, under it, a row per device from ComputerRow followed by
 * that device's DNS name from names::Zone. Every text passes through localize::Text with the
 * caller's language. Fill inserts ready-made values into translated patterns that hold several
 * placeholders.
 */
#include "velmorctl/status_view.h"

#include <cstdio>

#include "localize/text.h"
#include "names/zone.h"

namespace velmor::velmorctl {

namespace {

// A 64-byte buffer is ample for these values. For example, 1536 bytes divided by 1024 gives 1.5,
// which prints as "1.5".
std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// "label: value" with the label translated.
std::string line(std::string_view label, std::string_view value) {
  // Callers translate the label themselves; "IP" is passed untranslated.
  return std::string(label) + ": " + std::string(value) + "\n";
}

}  // namespace

// Walks the pattern once, replacing each placeholder with the next value. Once the values run out,
// any later placeholders are copied literally. None of the three specs is a prefix of another, so
// at most one matches at a given position. For example, "↑ %.1f ↓ %.1f" with {"1.5", "2.0"} gives
// "↑ 1.5 ↓ 2.0". The value's text is not checked against the placeholder's kind.
std::string Fill(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  while (!pattern.empty()) {
    std::string_view placeholder;
    if (next != values.end()) {
      for (std::string_view spec : {"%d", "%.1f", "%s"})
        if (pattern.starts_with(spec)) placeholder = spec;
    }
    if (!placeholder.empty()) {
      out += *next++;
      pattern.remove_prefix(placeholder.size());
    } else {
      // Any other byte is copied unchanged, so multibyte UTF-8 text passes through in order.
      out += pattern.front();
      pattern.remove_prefix(1);
    }
  }
  return out;
}

// The Internet count is SecurePeers minus DirectPeers. For example, Transport "tcp" with
// SecurePeers 5 and DirectPeers 2 gives "tcp · P2P: 2 · Internet: 3".
std::string StatusLine(const desktop::State& state, std::string_view language) {
  if (!state.Connected)
    return localize::Text(language, state.Status.empty() ? desktop::kStatusOff : state.Status);
  // Online, the paths alone would hide what the engine says of the connection.
  std::string paths = state.Transport + " · P2P: " + std::to_string(state.DirectPeers) +
                      " · Internet: " + std::to_string(state.SecurePeers - state.DirectPeers);
  // Without a Status there is nothing to translate, so only the paths show.
  if (state.Status.empty()) return paths;
  return localize::Text(language, state.Status) + " · " + paths;
}

// The online figure counts only the devices listed, while the total is the network's own Count.
// For example, three listed devices of which two are online, with Count 4, give "lab  (2/4)".
std::string NetworkRow(const protocol::NetworkInfo& network) {
  int online = 0;
  for (const auto& d : network.Devices) online += d.Online ? 1 : 0;
  return network.Name + "  (" + std::to_string(online) + "/" + std::to_string(network.Count) + ")";
}

// The route part appears only for another computer that is online and has a Connection. A role
// other than "owner" or "admin" adds nothing, and the "(вы)" mark always comes last.
std::string ComputerRow(const protocol::DeviceInfo& device, std::string_view selfID,
                        std::string_view language) {
  auto tr = [&](std::string_view t) { return localize::Text(language, t); };
  const bool self = device.ID == selfID;
  std::string row = device.Name;
  if (device.Online && !self && !device.Connection.empty()) {
    // A LatencyMS that tests false shows as a dash in place of a number.
    std::string latency =
        device.LatencyMS ? localize::FillNumber(tr("%dмс"), *device.LatencyMS) : std::string("—");
    row += "  [" + device.Connection + " · " + latency + "]";
  }
  row += "   " + device.IP;
  if (device.Role == "owner")
    row += tr("  [владелец]");
  else if (device.Role == "admin")
    row += tr("  [админ]");
  if (self) row += tr("  (вы)");
  return row;
}

// The stored name wins over the state's name, but the state's IP wins over the stored LastIP.
std::string RenderStatus(const desktop::State& state, const settings::Preferences* prefs,
                         std::string_view language) {
  auto tr = [&](std::string_view t) { return localize::Text(language, t); };
  std::string out = StatusLine(state, language) + "\n";
  std::string name = prefs && !prefs->Name.empty() ? prefs->Name : state.Self.Name;
  if (!name.empty()) out += line(tr("Имя компьютера"), name);
  std::string ip = !state.Self.IP.empty() ? state.Self.IP : prefs ? prefs->LastIP : "";
  if (!ip.empty()) out += line("IP", ip);
  if (state.Connected) {
    out += line(tr("Адрес сервера и порт"), state.ServerAddress + " (" + state.Transport + ")");
    // Sent and Received are divided by 1024 to give KB. For example, Sent 2048 shows as "2.0".
    out += Fill(tr("Сети: %d   ↑ %.1f КБ   ↓ %.1f КБ"),
                {std::to_string(state.Networks.size()), oneDecimal(state.Sent / 1024.0),
                 oneDecimal(state.Received / 1024.0)}) +
           "\n";
  } else {
    // When prefs is given, its Address is used even if empty; in that case the line is left out,
    // with no fallback to the state's address.
    std::string address = prefs ? prefs->Address : state.ServerAddress;
    if (!address.empty()) out += line(tr("Адрес сервера и порт"), address);
  }
  out += "\n" + tr("МОИ СЕТИ") + "\n";
  // With no networks, a hint takes the place of the tree.
  if (state.Networks.empty())
    out += "  " +
           tr("Для связи с другими компьютерами создайте сеть или присоединитесь к существующей.") +
           "\n";
  // Each computer's DNS name follows its row: the short one where it is that computer's alone,
  // else the one qualified by the network.
  const names::Zone zone = names::Zone::Build(state.Self, state.Networks);
  for (const auto& network : state.Networks) {
    out += "  " + NetworkRow(network) + "\n";
    for (const auto& device : network.Devices) {
      out += "    " + ComputerRow(device, state.Self.ID, language);
      // An empty name means the zone offers none for this device, and nothing is appended.
      if (std::string dns = zone.NameOf(network, device); !dns.empty()) out += "   " + dns;
      out += "\n";
    }
  }
  return out;
}

}  // namespace velmor::velmorctl
