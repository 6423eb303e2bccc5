// The network commands of frame 26: create, join, leave, delete, rename, password, grant,
// revoke, kick and transfer, with their permission rules and the catalogue's texts. Each command
// runs in one transaction; its outcome names every device whose view changed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "coordinator/store.h"
#include "protocol/records.h"

namespace velmor::coordinator {

struct Limits {
  std::int64_t networks_per_device = 64;
  std::int64_t members_per_network = 150;
  std::int64_t networks_total = 100000;
};

struct ActionOutcome {
  protocol::ActionResult result;
  std::set<std::string> affected;         // devices whose overview changed
  std::set<std::string> member_networks;  // networks whose member list changed
};

// Runs one command for the device `actor`. Store failures come back as an error; refusals by
// the rules come back as a result with Error set.
core::Result<ActionOutcome> ApplyAction(Store& store, const Limits& limits,
                                        const std::string& actor, const protocol::Action& action);

}  // namespace velmor::coordinator
