// Configuring the adapter's IPv4 side through rtnetlink: MTU, address and readiness.
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tunnel/adapter_steps.h"
#include "tunnel/readiness.h"
#include "tunnel/rtnl_linux.h"

namespace velmor::tunnel {

using core::Error;

namespace {

// The address states as the session reports them (the numbering of the Windows DAD states, so
// that "VPN address not ready (state %d)" reads the same on both).
constexpr int kStateTentative = 1;
constexpr int kStateDeprecated = 3;

Error addressReady(RtnlSocket& rtnl, int index, const IPv4Address& address) {
  auto all = rtnl.addresses(AF_INET);
  if (!all) return readinessWhenPending(Error::Wrap("VPN address not ready", all.error()));
  for (const auto& a : *all) {
    if (a.index != index || std::memcmp(a.bytes.data(), address.data(), 4) != 0) continue;
    if (a.flags & IFA_F_DADFAILED) return Error::New("duplicate VPN address");
    int state = (a.flags & IFA_F_TENTATIVE)    ? kStateTentative
                : (a.flags & IFA_F_DEPRECATED) ? kStateDeprecated
                                               : 0;
    if (state == 0) return {};
    return readinessError(
        Error::New("VPN address not ready (state " + std::to_string(state) + ")"));
  }
  auto missing =
      Error::System("address " + ipv4Text(address) + " on link " + std::to_string(index), ENOENT);
  return readinessError(Error::Wrap("VPN address not ready", missing));
}

}  // namespace

Error waitIPInterface(const core::Context& ctx, int index) {
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) return rtnl.error();
  return waitForReady(ctx, kIPInterfaceWait, [&]() -> Error {
    auto link = rtnl->linkByIndex(index);
    Error cause = link ? Error() : link.error();
    if (!cause && !link->hasIPv4)
      cause = Error::System("IPv4 layer of link " + std::to_string(index), ENODEV);
    if (!cause) return {};
    return readinessWhenPending(Error::Wrap("IP interface not ready (IPv4)", cause));
  });
}

std::vector<std::vector<std::string>> systemToolRuns(const std::string& interfaceName,
                                                     const IPv4Address& address, int prefixLength) {
  std::string cidr = ipv4Text(address) + "/" + std::to_string(prefixLength);
  return {{"-4", "address", "flush", "dev", interfaceName},
          {"-4", "address", "add", cidr, "dev", interfaceName}};
}

Error configure(const core::Context& ctx, int index, const IPv4Address& address, int prefixLength) {
  if (auto err = waitIPInterface(ctx, index)) return err;
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) return rtnl.error();

  unsigned mtu = prefixLength == kVirtualPrefixLength ? kVirtualMTU : kOtherMTU;
  if (auto err = rtnl->setMTU(index, mtu))
    return Error::WithCause("configure IP interface: " + std::to_string(err.code()), err);

  // An address that is already there (the system tool set it, or an earlier session) still
  // goes through the wait below.
  if (auto err = rtnl->addIPv4(index, address, prefixLength); err && !err.has_code(EEXIST))
    return Error::WithCause("assign IP: " + std::to_string(err.code()), err);

  return waitForReady(ctx, kAddressWait, [&] { return addressReady(*rtnl, index, address); });
}

}  // namespace velmor::tunnel
