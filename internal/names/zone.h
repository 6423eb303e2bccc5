// Zone: every name this computer answers, made from what the engine knows of its networks and
// their members. Built anew from each snapshot, never changed afterwards, so the responder's
// tasks share one without a lock.
//
//   <member>.velmor            the member, unless two different computers share that label
//   <member>.<network>.velmor  the member in that network (ambiguous only within the network)
//   <own name>.velmor          this computer itself
//   y.x.204.10.in-addr.arpa    the qualified name of the member holding 10.204.x.y
//
// Only addresses of the virtual block count: a member record with any other address names
// nothing, so the server cannot make this computer answer for hosts outside its networks.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.h"
#include "protocol/records.h"

namespace velmor::names {

// Whether address is a member address of the virtual block: 10.204.x.y, y neither 0 nor 255.
bool IsVirtualAddress(const core::IPv4Bytes& address);

// One computer that asks for a name.
struct Claim {
  std::string deviceID;
  std::string deviceName;   // as the member list spells it
  std::string networkName;  // empty for this computer's own claim on its short name
  core::IPv4Bytes address{};

  bool operator==(const Claim&) const = default;
};

enum class Outcome {
  kAddress,      // the name is one computer's: its address
  kAmbiguous,    // different computers claim the name: no answer
  kNoData,       // the name exists (the zone, a network, a reverse branch) but holds no address
  kNoSuchName,   // nothing in the zone by that name
  kPointer,      // a reverse name: the qualified name of the member holding the address
  kOutsideZone,  // neither zone: the responder refuses it
};

struct Lookup {
  Outcome outcome = Outcome::kNoSuchName;
  core::IPv4Bytes address{};  // kAddress
  std::string target;         // kPointer: the name pointed to
  std::vector<Claim> claims;  // who claims the name (kAddress, kAmbiguous, kPointer)
};

class Zone {
 public:
  Zone() = default;
  // self is this computer (its own name and address); networks as the engine holds them.
  static Zone Build(const protocol::DeviceInfo& self,
                    const std::vector<protocol::NetworkInfo>& networks);

  // A name in text form, any case, with or without the final dot.
  Lookup Find(std::string_view name) const;

  // The name to give a member of a network in lists: the short name when it is that member's
  // alone, else the qualified one; empty when its name makes no label or its address is not one
  // of the block.
  std::string NameOf(const protocol::NetworkInfo& network,
                     const protocol::DeviceInfo& device) const;

  bool operator==(const Zone&) const = default;

 private:
  Lookup findForward(const std::vector<std::string_view>& labels) const;
  Lookup findReverse(const std::vector<std::string_view>& labels) const;
  void add(const std::string& name, Claim claim);

  // name → every claim on it; a name answers when all its claims are one computer's.
  std::map<std::string, std::vector<Claim>, std::less<>> names_;
  // "<network>.velmor": names that exist because members live under them.
  std::set<std::string, std::less<>> branches_;
  // address → the name its reverse lookup gives.
  std::map<core::IPv4Bytes, std::string> pointers_;
};

// The short and the qualified name of a member: "<label>.velmor", "<label>.<network>.velmor".
std::string ShortName(std::string_view label);
std::string QualifiedName(std::string_view label, std::string_view networkLabel);
// "y.x.204.10.in-addr.arpa" for 10.204.x.y.
std::string ReverseName(const core::IPv4Bytes& address);

// The name a person means, as the zone spells it: an IPv4 address becomes its reverse name, a
// label beyond ASCII its IDNA form, and a name outside both zones gets ".velmor" ("pcb" is
// "pcb.velmor").
std::string NameToAsk(std::string_view typed);

// One line on a lookup: what the responder answers and why, for people.
std::string Explain(std::string_view name, const Lookup& lookup);

}  // namespace velmor::names
