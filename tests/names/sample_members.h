// Member records for the names tests, made in one line each.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "protocol/records.h"

namespace velmor::names::testing {

inline protocol::DeviceInfo member(std::string id, std::string name, std::string ip) {
  protocol::DeviceInfo d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.IP = std::move(ip);
  return d;
}

inline protocol::NetworkInfo network(std::string name, std::vector<protocol::DeviceInfo> devices) {
  protocol::NetworkInfo n;
  n.ID = "id-" + name;
  n.Name = std::move(name);
  n.Devices = std::move(devices);
  n.Count = static_cast<std::int64_t>(n.Devices.size());
  return n;
}

}  // namespace velmor::names::testing
