// A small rtnetlink client for the few questions and changes the adapter needs: one link by name
// or index, the addresses of every interface, link up and down, the MTU and one IPv4 address.
// Netlink answers at once; every exchange is still bounded by a receive limit so that a wedged
// kernel path cannot hold a session forever.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "tunnel/subnet.h"

namespace velmor::tunnel {

// What the kernel says about one link.
struct LinkInfo {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_UP and friends
  unsigned mtu = 0;
  std::string kind;                  // "tun" for both TUN and TAP interfaces
  int tunType = 0;                   // IFF_TUN or IFF_TAP when kind is "tun", else 0
  std::optional<std::string> alias;  // the interface alias, when one is set
  bool hasIPv4 = false;              // the IPv4 layer is attached to the link
};

class RtnlSocket {
 public:
  static constexpr std::chrono::milliseconds kDefaultReplyLimit{3000};

  // One socket per caller; no state is shared between sockets.
  static core::Result<RtnlSocket> Open(std::chrono::milliseconds replyLimit = kDefaultReplyLimit);

  // A missing link is the system error ENODEV.
  core::Result<LinkInfo> linkByName(std::string_view name);
  core::Result<LinkInfo> linkByIndex(int index);
  // Every address of every interface of the given family (AF_UNSPEC for all).
  core::Result<std::vector<InterfaceAddress>> addresses(int family);

  core::Error setLinkUp(int index, bool up);
  core::Error setMTU(int index, unsigned mtu);
  // Adds a permanent IPv4 address with its on-link prefix route; an address that is already
  // there is the system error EEXIST.
  core::Error addIPv4(int index, const std::array<std::uint8_t, 4>& address, int prefixLength);

 private:
  explicit RtnlSocket(core::UniqueFd fd) : fd_(std::move(fd)) {}
  class Message;
  // Sends one request and collects the answer: the messages of a dump, or the reply and the
  // acknowledgement of a single request.
  core::Result<std::vector<std::vector<std::uint8_t>>> exchange(Message& request, bool dump);
  core::Result<LinkInfo> getLink(Message& request);

  core::UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace velmor::tunnel
