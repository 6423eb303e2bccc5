// Pointing the host's resolver at the responder, for the zone only and undone at the end.
//
// Where systemd-resolved runs, the adapter gets the responder as its DNS server and the zones
// as routing-only domains ("~velmor", "~204.10.in-addr.arpa"), and is never the default route
// for other names: resolved then asks the responder for those names alone, and everything else
// goes where it went before. Elsewhere the host asks through the NSS module (nss_velmor), which
// the installer names in nsswitch.conf and which speaks to the loopback responder; nothing is
// changed at run time, and never /etc/resolv.conf. On Windows the Name Resolution Policy Table
// gets a rule per zone with the responder as its DNS server; other rules and the adapters' own
// DNS servers stay as they are.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/net.h"

namespace velmor::names {

// The loopback address the NSS module asks: in 127.0.0.0/8, which Linux answers on lo without
// any address being added, and away from the 127.0.0.53 of resolved's own stub. Windows holds
// all of 127.0.0.0/8 on its loopback too, so velmorctl asks the same address there.
inline constexpr core::IPv4Bytes kLoopbackResponder{127, 204, 0, 53};

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // Sends lookups of the zones on interfaceName to address (port 53).
  virtual core::Error Point(const std::string& interfaceName, const core::IPv4Bytes& address) = 0;
  // Takes back what Point did; nothing when it did nothing.
  virtual void Undo() = 0;
  // How the host reaches the responder, for people: "systemd-resolved on velmor0", say.
  virtual std::string Describe() const = 0;
};

// systemd-resolved over the system bus when it runs there (busAddress: another bus, for tests),
// else the NSS module's form, which has nothing to do at run time. On Windows: the policy table
// (busAddress plays no part).
std::unique_ptr<HostResolver> OpenHostResolver(const std::string& busAddress = {});

}  // namespace velmor::names
