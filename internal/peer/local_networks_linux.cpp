// Reading this computer's networks from the system's interface list.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "peer/local_networks.h"

namespace velmor::peer {

std::vector<LocalNetwork> localNetworks() {
  std::vector<LocalNetwork> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs lists addresses grouped by interface in the kernel's interface order.
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_netmask) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    if (isOwnAdapterName(it->ifa_name ? it->ifa_name : "")) continue;
    LocalNetwork net;
    std::memcpy(net.address.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr,
                4);
    std::memcpy(net.mask.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr,
                4);
    if (!isPrivateIPv4(net.address) || isVirtualIPv4(net.address)) continue;
    out.push_back(net);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace velmor::peer
