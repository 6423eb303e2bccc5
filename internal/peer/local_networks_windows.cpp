// Reading this computer's networks from the IP helper's adapter list.
#include "core/win32.h"

#include <iphlpapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "peer/local_networks.h"

namespace velmor::peer {
namespace {

// Room for a few dozen adapters; the list says how much it needs when that is too little, and
// an adapter may appear between two calls, so it is asked a few times.
constexpr ULONG kFirstListBytes = 16 * 1024;
constexpr int kListAttempts = 4;

struct FreeList {
  void operator()(IP_ADAPTER_ADDRESSES* p) const { std::free(p); }
};
using AdapterList = std::unique_ptr<IP_ADAPTER_ADDRESSES, FreeList>;

// The IPv4 adapters with their unicast addresses, in the system's adapter order; empty when the
// system cannot list them.
AdapterList listAdapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kFirstListBytes;
  for (int i = 0; i < kListAttempts; ++i) {
    AdapterList list(static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size)));
    if (!list) return nullptr;
    ULONG rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, list.get(), &size);
    if (rc == ERROR_SUCCESS) return list;
    if (rc != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

IPv4Bytes maskOfPrefix(unsigned length) {
  const std::uint32_t bits = length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(length, 32u));
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

}  // namespace

std::vector<LocalNetwork> localNetworks() {
  std::vector<LocalNetwork> out;
  AdapterList list = listAdapters();
  for (const IP_ADAPTER_ADDRESSES* a = list.get(); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (isOwnAdapterName(core::Narrow(a->FriendlyName ? a->FriendlyName : L""))) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      LocalNetwork net;
      std::memcpy(net.address.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      net.mask = maskOfPrefix(u->OnLinkPrefixLength);
      if (!isPrivateIPv4(net.address) || isVirtualIPv4(net.address)) continue;
      out.push_back(net);
    }
  }
  return out;
}

}  // namespace velmor::peer
