// Finding and opening this system's own interface.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tunnel/adapter_steps.h"
#include "tunnel/rtnl_linux.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {
constexpr const char* kTunControlPath = "/dev/net/tun";
}  // namespace

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

Result<OwnedAdapter> findOwned(const std::string& interfaceName) {
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) return rtnl.error();
  auto link = rtnl->linkByName(interfaceName);
  if (!link) {
    if (link.error().has_code(ENODEV)) return ErrNotExist();
    return link.error();
  }
  // A TAP interface is kind "tun" too; only a TUN one carries bare IP packets.
  bool isTun = link->kind == "tun" && link->tunType == IFF_TUN;
  if (!isTun || link->alias != kAdapterMarker) return Error::New("adapter ownership mismatch");
  return OwnedAdapter{link->index, link->name};
}

Result<std::vector<InterfaceAddress>> listAddresses() {
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) return rtnl.error();
  return rtnl->addresses(AF_UNSPEC);
}

Result<std::unique_ptr<PersistentDevice>> openDevice(const OwnedAdapter& adapter) {
  core::UniqueFd fd(::open(kTunControlPath, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::System(std::string("open ") + kTunControlPath, errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, adapter.name.c_str(), IFNAMSIZ - 1);
  // With a virtio header in front of each packet the kernel can hand over whole TCP segments
  // and take back runs of them, which saves most system calls of a bulk transfer.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  bool offloads = ::ioctl(fd.get(), TUNSETIFF, &ifr) == 0;
  if (!offloads) {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
      return Error::System("attach to " + adapter.name, errno);
  } else {
    // Without these the header stays, only the segments come cut and checksummed already.
    (void)::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
  }
  // Attaching to a name that vanished since findOwned would have created a fresh, unmarked
  // interface that goes away with this descriptor; only the installer's persistent one counts.
  ifreq got{};
  if (::ioctl(fd.get(), TUNGETIFF, &got) != 0) return Error::System("query " + adapter.name, errno);
  if ((got.ifr_flags & IFF_PERSIST) == 0)
    return Error::System("persistent interface " + adapter.name, ENODEV);
  return PersistentDevice::Adopt(std::move(fd), adapter.index, offloads);
}

Error setMediaUp(int index) {
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) return rtnl.error();
  return rtnl->setLinkUp(index, true);
}

}  // namespace velmor::tunnel
