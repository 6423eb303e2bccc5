// States of the service as the window meets them, for the window's tests and for the screenshots
// of the real program: off, connecting, failing, and online with two networks whose members
// show every route label.
#pragma once

#include <string>

#include "desktop/state.h"

namespace velmor::winui::testing {

// Every row carrying this ID is the local machine: the tree marks it "(you)" in each network it
// sits in, as lab-pc shows in both networks below.
inline const std::string kSelfID(64, 'a');

// Route becomes Connection and latency becomes LatencyMS. An online member with a route shows both
// in brackets after its name, and a missing latency shows as "—", as with office. An empty route,
// or an offline member, shows no brackets at all.
inline protocol::DeviceInfo member(std::string id, std::string name, std::string ip,
                                   std::string role, bool online, std::string route,
                                   std::optional<std::int64_t> latency) {
  protocol::DeviceInfo d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.IP = std::move(ip);
  d.Role = std::move(role);
  d.Online = online;
  d.Connection = std::move(route);
  d.LatencyMS = latency;
  return d;
}

inline desktop::State offState() { return {}; }

inline desktop::State connectingState() {
  desktop::State s;
  s.Busy = true;
  s.Status = "Подключение…";
  return s;
}

// Busy and Connected together make the powered-on look. The expected status line reports Internet:
// 1, the gap between SecurePeers 4 and DirectPeers 3.
inline desktop::State onlineState() {
  desktop::State s;
  s.Busy = true;
  s.Connected = true;
  s.Transport = "UDP";
  s.DirectPeers = 3;
  s.SecurePeers = 4;
  s.Status = "В сети · защищённое соединение";
  s.Self = member(kSelfID, "lab-pc", "10.204.0.10", "owner", true, "", std::nullopt);
  // The expected footer divides by 1024: 1536 bytes is 1.5 KB, and the 1048628 received below is
  // 1024.05 KB, which the footer shows as 1024.1 KB.
  s.Sent = 1536;
  s.Received = 1048576 + 52;
  protocol::NetworkInfo home;
  home.ID = "net-home";
  home.Name = "Дом";
  home.Role = "owner";
  // Count is the total in the row's "(online/total)". Four of the five devices are online, so the
  // row reads (4/5).
  home.Count = 5;
  home.Devices = {
      member(kSelfID, "lab-pc", "10.204.0.10", "owner", true, "", std::nullopt),
      member(std::string(64, 'b'), "nas", "10.204.0.11", "admin", true, "Local", 1),
      member(std::string(64, 'c'), "laptop", "10.204.0.12", "", true, "P2P", 23),
      member(std::string(64, 'd'), "office", "10.204.0.13", "", true, "Internet", std::nullopt),
      member(std::string(64, 'e'), "tablet", "10.204.0.14", "", false, "", std::nullopt),
  };
  protocol::NetworkInfo lab;
  lab.ID = "net-lab";
  lab.Name = "Lab";
  lab.Role = "admin";
  lab.Count = 3;
  // Lab holds the local machine as admin while Home holds it as owner. The printer is offline yet
  // has a route and latency, which the tree must hide.
  lab.Devices = {
      member(std::string(64, 'f'), "router", "10.204.1.1", "owner", true, "Local · GRE", 2),
      member(kSelfID, "lab-pc", "10.204.0.10", "admin", true, "Local", 5),
      member(std::string(64, '0'), "printer", "10.204.1.3", "", false, "P2P", 9),
  };
  s.Networks = {home, lab};
  return s;
}

}  // namespace velmor::winui::testing
