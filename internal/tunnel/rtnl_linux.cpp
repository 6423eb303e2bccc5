/*
 * Talks to the kernel over a route netlink socket to read links and addresses and to change link
 * state, MTU and IPv4 addresses. Each request is built with Message, which holds the netlink
 * header, a family header and 4-byte-aligned attributes. exchange stamps the request with a fresh
 * sequence number, sends it, and keeps every reply carrying that number until the kernel ends the
 * exchange. The parsers turn the kept replies into LinkInfo and InterfaceAddress values. Open sets
 * send and receive timeouts on the socket, so a kernel that never answers ends the exchange with
 * an error instead of blocking.
 */
#include "tunnel/rtnl_linux.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

constexpr std::size_t kReceiveBufferBytes = 64 * 1024;

// Rounds up to the netlink alignment of 4 bytes: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Walks the attributes of one netlink payload area.
template <class Fn>
void forEachAttr(const std::uint8_t* p, std::size_t len, Fn fn) {
  // Stops at an attribute shorter than its own header or longer than the area left, so a malformed
  // payload ends the walk instead of being read past; the type is masked to drop the nested and
  // byte-order flag bits.
  while (len >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > len) return;
    fn(a.nla_type & NLA_TYPE_MASK, p + NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
    std::size_t step = align4(a.nla_len);
    // The last attribute may lack its padding: with 8 bytes left and nla_len 6 the step is 8, so
    // the walk ends here instead of letting len wrap around.
    if (step >= len) return;
    p += step;
    len -= step;
  }
}

// Kernel strings carry their terminating NUL inside the attribute, so the text is cut at the first
// NUL.
std::string attrText(const std::uint8_t* p, std::size_t len) {
  std::string s(reinterpret_cast<const char*>(p), len);
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

template <class T>
T attrValue(const std::uint8_t* p, std::size_t len) {
  // Copies at most sizeof(T) bytes into a zeroed value, so a short attribute leaves the missing
  // bytes zero and a long one is truncated.
  T v{};
  std::memcpy(&v, p, std::min(len, sizeof v));
  return v;
}

// Reads the link kind and, from the nested kind-specific data, the TUN type; every other attribute
// is ignored.
void parseLinkInfo(const std::uint8_t* p, std::size_t len, LinkInfo& out) {
  forEachAttr(p, len, [&](int type, const std::uint8_t* v, std::size_t n) {
    if (type == IFLA_INFO_KIND) out.kind = attrText(v, n);
    if (type != IFLA_INFO_DATA) return;
    forEachAttr(v, n, [&](int t, const std::uint8_t* d, std::size_t m) {
      if (t == IFLA_TUN_TYPE) out.tunType = attrValue<std::uint8_t>(d, m);
    });
  });
}

Result<LinkInfo> parseLink(const std::vector<std::uint8_t>& msg) {
  if (msg.size() < NLMSG_HDRLEN + sizeof(ifinfomsg))
    return Error::New("netlink: short link message");
  ifinfomsg ifi;
  std::memcpy(&ifi, msg.data() + NLMSG_HDRLEN, sizeof ifi);
  LinkInfo out;
  out.index = ifi.ifi_index;
  out.flags = ifi.ifi_flags;
  // Attributes begin after the ifinfomsg rounded up to 4 bytes; a message that ends there yields
  // only the fixed fields.
  std::size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  if (off > msg.size()) return out;
  forEachAttr(msg.data() + off, msg.size() - off,
              [&](int type, const std::uint8_t* v, std::size_t n) {
                switch (type) {
                  case IFLA_IFNAME:
                    out.name = attrText(v, n);
                    break;
                  case IFLA_MTU:
                    out.mtu = attrValue<std::uint32_t>(v, n);
                    break;
                  case IFLA_IFALIAS:
                    out.alias = attrText(v, n);
                    break;
                  case IFLA_LINKINFO:
                    parseLinkInfo(v, n, out);
                    break;
                  case IFLA_AF_SPEC:
                    // IFLA_AF_SPEC nests one attribute per address family configured on the link,
                    // and an AF_INET entry sets hasIPv4.
                    forEachAttr(v, n, [&](int family, const std::uint8_t*, std::size_t) {
                      if (family == AF_INET) out.hasIPv4 = true;
                    });
                    break;
                  default:
                    break;
                }
              });
  return out;
}

std::optional<InterfaceAddress> parseAddress(const std::vector<std::uint8_t>& msg) {
  if (msg.size() < NLMSG_HDRLEN + sizeof(ifaddrmsg)) return std::nullopt;
  ifaddrmsg ifa;
  std::memcpy(&ifa, msg.data() + NLMSG_HDRLEN, sizeof ifa);
  InterfaceAddress out;
  out.index = static_cast<int>(ifa.ifa_index);
  out.family = ifa.ifa_family;
  out.prefixLength = ifa.ifa_prefixlen;
  out.flags = ifa.ifa_flags;
  // Only IPv4 and IPv6 addresses are returned; any other family gives nothing.
  std::size_t width = ifa.ifa_family == AF_INET ? 4 : ifa.ifa_family == AF_INET6 ? 16 : 0;
  if (width == 0) return std::nullopt;
  bool haveLocal = false, haveAddress = false;
  std::size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg));
  if (off > msg.size()) return std::nullopt;
  forEachAttr(msg.data() + off, msg.size() - off,
              [&](int type, const std::uint8_t* v, std::size_t n) {
                // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
                if (type == IFA_LOCAL && n >= width) {
                  std::memcpy(out.bytes.data(), v, width);
                  haveLocal = true;
                } else if (type == IFA_ADDRESS && n >= width && !haveLocal) {
                  // IFA_ADDRESS is taken only while no IFA_LOCAL has been seen, and a later
                  // IFA_LOCAL overwrites it, so the local address wins whichever order the
                  // attributes arrive in.
                  std::memcpy(out.bytes.data(), v, width);
                  haveAddress = true;
                } else if (type == IFA_FLAGS) {
                  // IFA_FLAGS carries the full 32-bit flags and replaces the 8-bit ifa_flags
                  // copied above.
                  out.flags = attrValue<std::uint32_t>(v, n);
                }
              });
  if (!haveLocal && !haveAddress) return std::nullopt;
  return out;
}

}  // namespace

// One request under construction: the netlink header, the family header and attributes.
class RtnlSocket::Message {
 public:
  // The length and sequence stay zero here; finish writes them once every part has been appended.
  Message(std::uint16_t type, std::uint16_t flags) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    append(&h, sizeof h);
  }
  template <class T>
  void header(const T& t) {
    append(&t, sizeof t);
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    nlattr a{};
    a.nla_type = type;
    // nla_len counts the attribute header and its data, not the padding that append adds after
    // them.
    a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
    append(&a, sizeof a);
    append(data, len);
  }
  void attrText(std::uint16_t type, std::string_view text) {
    std::string s(text);
    // The length includes the terminating NUL.
    attr(type, s.c_str(), s.size() + 1);
  }
  // Writes the total length and the sequence into the header at the front; exchange calls this
  // with a new sequence before each send.
  std::vector<std::uint8_t>& finish(std::uint32_t seq) {
    nlmsghdr h;
    std::memcpy(&h, bytes_.data(), sizeof h);
    h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    h.nlmsg_seq = seq;
    std::memcpy(bytes_.data(), &h, sizeof h);
    return bytes_;
  }

 private:
  void append(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    // Each part is padded with zeros to 4 bytes, so the next header or attribute starts aligned.
    bytes_.resize(align4(bytes_.size()));
  }
  std::vector<std::uint8_t> bytes_;
};

Result<RtnlSocket> RtnlSocket::Open(std::chrono::milliseconds replyLimit) {
  core::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return Error::System("netlink socket", errno);
  timeval tv{};
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(replyLimit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((replyLimit.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return Error::System("netlink socket options", errno);
  // nl_pid stays zero, so the kernel assigns this socket its port id.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return Error::System("netlink bind", errno);
  return RtnlSocket(std::move(fd));
}

Result<std::vector<std::vector<std::uint8_t>>> RtnlSocket::exchange(Message& request, bool dump) {
  // A new sequence per request lets the loop skip replies that belong to an earlier request and
  // still arrive on the socket.
  std::uint32_t seq = ++seq_;
  auto& out = request.finish(seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return Error::System("netlink send", errno);

  std::vector<std::vector<std::uint8_t>> answer;
  std::vector<std::uint8_t> buf(kReceiveBufferBytes);
  // Reads datagrams until NLMSG_DONE, a nonzero error, or the acknowledgement of a non-dump
  // request; a recv that times out returns the system error.
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("netlink receive", errno);
    }
    std::size_t left = static_cast<std::size_t>(n);
    const std::uint8_t* p = buf.data();
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, p, sizeof h);
      // A header that claims less than itself or more than remains ends parsing of this datagram,
      // and the next recv goes on.
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) break;
      if (h.nlmsg_seq == seq) {
        if (h.nlmsg_type == NLMSG_DONE) return answer;
        if (h.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr e{};
          std::memcpy(&e, p + NLMSG_HDRLEN, std::min<std::size_t>(sizeof e, h.nlmsg_len));
          // A nonzero error is a negated errno, so it is flipped back; zero is the
          // acknowledgement, which ends a non-dump exchange and is skipped in a dump.
          if (e.error != 0) return Error::System("netlink", -e.error);
          if (!dump) return answer;
        } else {
          // Every other message with this sequence is kept whole, header included, for the caller
          // to parse.
          answer.emplace_back(p, p + h.nlmsg_len);
        }
      }
      std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
  }
}

Result<LinkInfo> RtnlSocket::getLink(Message& request) {
  auto answer = exchange(request, false);
  if (!answer) return answer.error();
  for (auto& m : *answer) {
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    // The first RTM_NEWLINK reply is parsed; a request answered only by its acknowledgement falls
    // through to ENODEV, which isPending counts as not there yet.
    if (h.nlmsg_type == RTM_NEWLINK) return parseLink(m);
  }
  return Error::System("netlink get link", ENODEV);
}

Result<LinkInfo> RtnlSocket::linkByName(std::string_view name) {
  // A name that is empty or too long for the kernel's interface-name field is reported as ENODEV,
  // like a missing link.
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::System("netlink get link", ENODEV);
  Message m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  m.header(ifi);
  m.attrText(IFLA_IFNAME, name);
  return getLink(m);
}

Result<LinkInfo> RtnlSocket::linkByIndex(int index) {
  Message m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  m.header(ifi);
  return getLink(m);
}

Result<std::vector<InterfaceAddress>> RtnlSocket::addresses(int family) {
  // A dump of the given family's addresses on every link; the result is not filtered by index.
  Message m(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<std::uint8_t>(family);
  m.header(ifa);
  auto answer = exchange(m, true);
  if (!answer) return answer.error();
  std::vector<InterfaceAddress> out;
  for (auto& msg : *answer) {
    nlmsghdr h;
    std::memcpy(&h, msg.data(), sizeof h);
    if (h.nlmsg_type != RTM_NEWADDR) continue;
    if (auto a = parseAddress(msg)) out.push_back(*a);
  }
  return out;
}

Error RtnlSocket::setLinkUp(int index, bool up) {
  Message m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = up ? IFF_UP : 0;
  // ifi_change limits the change to IFF_UP, so ifi_flags sets or clears only that flag and leaves
  // the link's other flags as they are.
  ifi.ifi_change = IFF_UP;
  m.header(ifi);
  return exchange(m, false).error();
}

Error RtnlSocket::setMTU(int index, unsigned mtu) {
  Message m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  // ifi_change stays zero, so only the IFLA_MTU attribute changes the link.
  m.header(ifi);
  std::uint32_t v = mtu;
  m.attr(IFLA_MTU, &v, sizeof v);
  return exchange(m, false).error();
}

Error RtnlSocket::addIPv4(int index, const std::array<std::uint8_t, 4>& address, int prefixLength) {
  // NLM_F_EXCL makes the request fail with EEXIST when the address is already on the link, instead
  // of replacing it.
  Message m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = static_cast<std::uint8_t>(prefixLength);
  ifa.ifa_flags = IFA_F_PERMANENT;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<std::uint32_t>(index);
  m.header(ifa);
  // IFA_LOCAL and IFA_ADDRESS carry the same bytes, so the address is not given a separate peer.
  m.attr(IFA_LOCAL, address.data(), address.size());
  m.attr(IFA_ADDRESS, address.data(), address.size());
  return exchange(m, false).error();
}

}  // namespace velmor::tunnel
