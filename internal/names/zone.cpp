/*
 * Builds the name tables the responder answers from and looks names up in them. Build turns the
 * engine's device and network lists into names_ (each forward name with every claim on it),
 * branches_ (network names that hold members) and pointers_ (the name each block address resolves
 * back to). Find lowers a query name, checks it and hands its labels to findForward or
 * findReverse, which map the tables to an Outcome. NameOf, NameToAsk and Explain build on Find and
 * the name helpers for lists and for people's questions.
 */
#include "names/zone.h"

#include <algorithm>
#include <charconv>

#include "names/label.h"

namespace velmor::names {
namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits on every dot and keeps empty pieces: "a..b" gives a, "", b, and "" gives one empty label,
// which Find rejects.
std::vector<std::string_view> splitLabels(std::string_view name) {
  std::vector<std::string_view> labels;
  while (true) {
    const auto dot = name.find('.');
    labels.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return labels;
}

// A byte of an address written as DNS writes it in reverse names: decimal, no leading zero.
std::optional<std::uint8_t> addressByte(std::string_view text) {
  // Leading zeros and more than three digits are rejected before parsing: "07" and "1000" fail,
  // "0" gives 0, and "256" fails the range check.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Whether every claim is the same computer at the same address.
bool oneComputer(const std::vector<Claim>& claims) {
  // Each claim is compared with the first, so a device listed in two networks at one address still
  // counts as one computer; front() is never reached on an empty list, since all_of stops at once.
  return std::all_of(claims.begin(), claims.end(), [&](const Claim& c) {
    return c.deviceID == claims.front().deviceID && c.address == claims.front().address;
  });
}

std::optional<core::IPv4Bytes> memberAddress(const protocol::DeviceInfo& device) {
  auto address = core::ParseIPv4Bytes(device.IP);
  if (!address || !IsVirtualAddress(*address)) return std::nullopt;
  return address;
}

Lookup only(Outcome outcome) {
  Lookup lookup;
  lookup.outcome = outcome;
  return lookup;
}

}  // namespace

bool IsVirtualAddress(const core::IPv4Bytes& address) {
  return address[0] == 10 && address[1] == 204 && address[3] != 0 && address[3] != 255;
}

std::string ShortName(std::string_view label) {
  return std::string(label) + "." + std::string(kZone);
}

std::string QualifiedName(std::string_view label, std::string_view networkLabel) {
  return std::string(label) + "." + std::string(networkLabel) + "." + std::string(kZone);
}

std::string ReverseName(const core::IPv4Bytes& address) {
  return std::to_string(address[3]) + "." + std::to_string(address[2]) + "." +
         std::string(kReverseZone);
}

void Zone::add(const std::string& name, Claim claim) { names_[name].push_back(std::move(claim)); }

Zone Zone::Build(const protocol::DeviceInfo& self,
                 const std::vector<protocol::NetworkInfo>& networks) {
  Zone zone;
  // This computer's claim has no network name and is added only when its address is in the block
  // and its name makes a label.
  if (auto address = memberAddress(self); address) {
    if (std::string label = MakeLabel(self.Name); !label.empty())
      zone.add(ShortName(label), Claim{self.ID, self.Name, {}, *address});
  }
  for (const auto& network : networks) {
    const std::string networkLabel = MakeLabel(network.Name);
    for (const auto& device : network.Devices) {
      const auto address = memberAddress(device);
      const std::string label = MakeLabel(device.Name);
      if (!address || label.empty()) continue;
      const Claim claim{device.ID, device.Name, network.Name, *address};
      zone.add(ShortName(label), claim);
      // A network whose name makes no label adds only short names and no branch.
      if (networkLabel.empty()) continue;
      zone.add(QualifiedName(label, networkLabel), claim);
      zone.branches_.insert(ShortName(networkLabel));
    }
  }
  // A reverse lookup names the member as the first network that holds it without ambiguity
  // does, which stays right however many networks share a member's name; this computer alone
  // in no network gets its short name.
  auto point = [&zone](const std::string& name) {
    // emplace keeps the first name set for an address, so the qualified pass below wins over the
    // pass over every name, and a name claimed by different computers never becomes a pointer.
    const auto found = zone.names_.find(name);
    if (found == zone.names_.end() || !oneComputer(found->second)) return;
    zone.pointers_.emplace(found->second.front().address, name);
  };
  for (const auto& network : networks) {
    const std::string networkLabel = MakeLabel(network.Name);
    if (networkLabel.empty()) continue;
    for (const auto& device : network.Devices)
      if (std::string label = MakeLabel(device.Name); !label.empty())
        point(QualifiedName(label, networkLabel));
  }
  // Every name, in the map's sorted order, then fills addresses still without a pointer, such as
  // this computer's short name.
  for (const auto& [name, claims] : zone.names_) point(name);
  return zone;
}

Lookup Zone::Find(std::string_view name) const {
  // The labels below are views into lower, which outlives the findForward and findReverse calls.
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::string lower = lowerAscii(name);
  if (lower.empty() || lower.size() > kMaxNameBytes) return only(Outcome::kOutsideZone);
  const auto labels = splitLabels(lower);
  if (std::any_of(labels.begin(), labels.end(), [](auto l) { return l.empty(); }))
    return only(Outcome::kOutsideZone);
  // The zone's label must end the name; "velmor" alone reaches findForward with one label and
  // exists without an address.
  if (labels.back() == kZone) return findForward(labels);
  // Only names under the reverse apex qualify: "3.10.in-addr.arpa" and any other in-addr.arpa name
  // are outside.
  if (lower == kReverseZone || lower.ends_with("." + std::string(kReverseZone)))
    return findReverse(labels);
  return only(Outcome::kOutsideZone);
}

Lookup Zone::findForward(const std::vector<std::string_view>& labels) const {
  if (labels.size() == 1) return only(Outcome::kNoData);
  std::string name;
  // Rejoins the labels into the lowered name, the form names_ and branches_ are keyed by.
  for (auto label : labels) name += std::string(label) + ".";
  name.pop_back();
  if (const auto found = names_.find(name); found != names_.end()) {
    Lookup lookup = only(oneComputer(found->second) ? Outcome::kAddress : Outcome::kAmbiguous);
    lookup.claims = found->second;
    if (lookup.outcome == Outcome::kAddress) lookup.address = found->second.front().address;
    return lookup;
  }
  // A network name such as "<network>.velmor" holds members but no address.
  if (branches_.contains(name)) return only(Outcome::kNoData);
  return only(Outcome::kNoSuchName);
}

Lookup Zone::findReverse(const std::vector<std::string_view>& labels) const {
  // labels: [y, x,] 204, 10, in-addr, arpa
  constexpr std::size_t kApexLabels = 4;
  // With the four apex labels, one extra label is a third-byte branch and two extra an address;
  // more labels name nothing.
  if (labels.size() == kApexLabels) return only(Outcome::kNoData);
  if (labels.size() == kApexLabels + 1) {
    const auto x = addressByte(labels[0]);
    const bool used = x && std::any_of(pointers_.begin(), pointers_.end(),
                                       [&](const auto& p) { return p.first[2] == *x; });
    return only(used ? Outcome::kNoData : Outcome::kNoSuchName);
  }
  if (labels.size() != kApexLabels + 2) return only(Outcome::kNoSuchName);
  const auto y = addressByte(labels[0]), x = addressByte(labels[1]);
  if (!x || !y) return only(Outcome::kNoSuchName);
  const core::IPv4Bytes address{10, 204, *x, *y};
  const auto found = pointers_.find(address);
  if (found == pointers_.end()) return only(Outcome::kNoSuchName);
  Lookup lookup = only(Outcome::kPointer);
  lookup.address = address;
  lookup.target = found->second;
  // Does not throw: every pointer target was taken from a key of names_ during Build.
  lookup.claims = names_.at(found->second);
  return lookup;
}

std::string Zone::NameOf(const protocol::NetworkInfo& network,
                         const protocol::DeviceInfo& device) const {
  const auto address = memberAddress(device);
  const std::string label = MakeLabel(device.Name);
  if (!address || label.empty()) return {};
  const std::string shortName = ShortName(label);
  const Lookup byShort = Find(shortName);
  // The short name is used only when it resolves unambiguously to this device's address; otherwise
  // the qualified name must.
  if (byShort.outcome == Outcome::kAddress && byShort.address == *address) return shortName;
  const std::string networkLabel = MakeLabel(network.Name);
  if (networkLabel.empty()) return {};
  const std::string qualified = QualifiedName(label, networkLabel);
  const Lookup byQualified = Find(qualified);
  if (byQualified.outcome == Outcome::kAddress && byQualified.address == *address) return qualified;
  return {};
}

std::string NameToAsk(std::string_view typed) {
  if (auto address = core::ParseIPv4Bytes(typed)) {
    if ((*address)[0] == 10 && (*address)[1] == 204) return ReverseName(*address);
    return std::to_string((*address)[3]) + "." + std::to_string((*address)[2]) + "." +
           std::to_string((*address)[1]) + "." + std::to_string((*address)[0]) + ".in-addr.arpa";
  }
  if (typed.ends_with('.')) typed.remove_suffix(1);
  std::string name;
  for (auto label : splitLabels(typed)) {
    const bool ascii =
        std::all_of(label.begin(), label.end(), [](char c) { return (c & 0x80) == 0; });
    if (!name.empty()) name += '.';
    // ASCII labels are only lowered; a label with any high-bit byte goes through MakeLabel.
    name += ascii ? lowerAscii(label) : MakeLabel(label);
  }
  const auto labels = splitLabels(name);
  // Names in either zone or under any .arpa are kept; "Laptop.Home" becomes "laptop.home.velmor".
  if (labels.back() == kZone || name == kReverseZone ||
      name.ends_with("." + std::string(kReverseZone)) || name.ends_with(".arpa"))
    return name;
  return name + "." + std::string(kZone);
}

std::string Explain(std::string_view name, const Lookup& lookup) {
  auto who = [](const Claim& c) {
    std::string text = "\"" + c.deviceName + "\" " + core::IPv4Text(c.address);
    text += c.networkName.empty() ? " (this computer)" : " in \"" + c.networkName + "\"";
    return text;
  };
  auto list = [&](const std::vector<Claim>& claims) {
    std::string text;
    for (const auto& c : claims) text += (text.empty() ? "" : ", ") + who(c);
    return text;
  };
  const std::string n(name);
  switch (lookup.outcome) {
    case Outcome::kAddress:
      return n + " → " + core::IPv4Text(lookup.address) + ": " + list(lookup.claims);
    case Outcome::kAmbiguous:
      return n + ": no answer: different computers are called so (" + list(lookup.claims) +
             "); ask for <name>.<network>." + std::string(kZone) + " instead";
    case Outcome::kPointer:
      return n + " → " + lookup.target + ": " + list(lookup.claims);
    case Outcome::kNoData:
      return n + ": exists in the zone but names no computer (an empty answer)";
    case Outcome::kNoSuchName:
      return n + ": no member of this computer's networks is called so (no such name)";
    case Outcome::kOutsideZone:
      // kOutsideZone falls through to the refusal text below.
      break;
  }
  return n + ": outside the " + std::string(kZone) + " and " + std::string(kReverseZone) +
         " zones: refused, the system's other resolvers answer it";
}

}  // namespace velmor::names
