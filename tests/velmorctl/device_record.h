// A member as the server describes it, for tests that build states to show.
#pragma once

#include <string>

#include "protocol/records.h"

namespace velmor::velmorctl::testing {

inline protocol::DeviceInfo device(std::string id, std::string name, std::string ip,
                                   std::string role, bool online) {
  protocol::DeviceInfo d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.IP = std::move(ip);
  d.Role = std::move(role);
  d.Online = online;
  return d;
}

}  // namespace velmor::velmorctl::testing
