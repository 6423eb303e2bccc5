// The listener on real loopback sockets: UDP answers within the query's size, TCP whole, and a
// new zone answered at once.
#include "names/dns_listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "names/dns_client.h"
#include "names/dns_message.h"
#include "names/host_resolver.h"
#include "sample_members.h"

namespace velmor::names {
namespace {

constexpr core::IPv4Bytes kLoopback{127, 0, 0, 1};

Zone zoneWith(const std::string& name, const std::string& ip) {
  return Zone::Build(testing::member("self", name, ip), {});
}

// Whether fd becomes ready for events within a few seconds, so that a silent listener fails the
// test instead of hanging it.
bool ready(int fd, short events) {
  pollfd p = core::PollFd(fd, events);
  return ::poll(&p, 1, 5000) == 1;
}

// A query for name's A record, padded (EDNS padding) to padTo bytes when padTo is set.
core::Bytes query(const std::string& name, std::size_t padTo) {
  core::Bytes m = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(padTo ? 1 : 0)};
  const auto wire = WireName(name);
  m.insert(m.end(), wire->begin(), wire->end());
  m.insert(m.end(), {0, kTypeA, 0, kClassIN});
  if (padTo) {
    const std::size_t pad = padTo - m.size() - 15;
    m.insert(m.end(),
             {0, 0, kTypeOPT, 0x04, 0xd0, 0, 0, 0, 0, static_cast<std::uint8_t>((pad + 4) >> 8),
              static_cast<std::uint8_t>(pad + 4), 0, 12, static_cast<std::uint8_t>(pad >> 8),
              static_cast<std::uint8_t>(pad)});
    m.insert(m.end(), pad, 0);
  }
  return m;
}

sockaddr_in to(std::uint16_t port, const core::IPv4Bytes& address = kLoopback) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.data(), address.size());
  return sa;
}

core::Bytes overUdp(std::uint16_t port, const core::Bytes& q,
                    const core::IPv4Bytes& address = kLoopback) {
  const core::UniqueFd fd = core::OpenSocket(AF_INET, SOCK_DGRAM);
  const sockaddr_in sa = to(port, address);
  ::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  core::Bytes answer(4096);
  const ssize_t n =
      ready(fd.get(), POLLIN) ? ::recv(fd.get(), answer.data(), answer.size(), 0) : -1;
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return answer;
}

// Connects without blocking (the socket is core's), then sends the framed query and reads one
// framed answer.
core::Bytes overTcp(std::uint16_t port, const core::Bytes& q) {
  const core::UniqueFd fd = core::OpenSocket(AF_INET, SOCK_STREAM);
  const sockaddr_in sa = to(port);
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && (errno != EINPROGRESS || !ready(fd.get(), POLLOUT))) return {};
  core::Bytes framed = {static_cast<std::uint8_t>(q.size() >> 8),
                        static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  if (::send(fd.get(), framed.data(), framed.size(), 0) != static_cast<ssize_t>(framed.size()))
    return {};
  core::Bytes answer;
  std::uint8_t buf[4096];
  ssize_t n;
  while (ready(fd.get(), POLLIN) && (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
    answer.insert(answer.end(), buf, buf + n);
    if (answer.size() >= 2 && answer.size() >= 2u + core::get_be16(answer.data())) break;
  }
  if (answer.size() < 2) return {};
  return core::Bytes(answer.begin() + 2, answer.end());
}

// The answer's A record, or "" when it holds none; "TC" when it came truncated.
std::string address(const core::Bytes& answer) {
  if (answer.size() < kHeaderBytes) return "none";
  if (answer[2] & 0x02) return "TC";
  if (core::get_be16(&answer[6]) != 1) return "";
  // The record follows the question; its data are the last four bytes before any OPT record.
  const bool edns = core::get_be16(&answer[10]) == 1;
  const std::size_t end = answer.size() - (edns ? 11 : 0);
  return core::IPv4Text({answer[end - 4], answer[end - 3], answer[end - 2], answer[end - 1]});
}

TEST(DnsListener, AnswersOverUdpAndTcp) {
  auto zone = std::make_shared<CurrentZone>();
  zone->set(zoneWith("pcb", "10.204.0.2"));
  auto listener = DnsListener::Open(kLoopback, 0, zone);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::uint16_t port = (*listener)->port();
  ASSERT_NE(port, 0);

  const core::Bytes padded = query("pcb.velmor", 128);
  const core::Bytes plain = query("pcb.velmor", 0);
  const core::Bytes udpPadded = overUdp(port, padded);
  const core::Bytes udpPlain = overUdp(port, plain);
  EXPECT_EQ(address(udpPadded), "10.204.0.2");
  EXPECT_LE(udpPadded.size(), padded.size());
  EXPECT_EQ(address(udpPlain), "TC");
  EXPECT_LE(udpPlain.size(), plain.size());
  EXPECT_EQ(address(overTcp(port, plain)), "10.204.0.2");

  // A rename is answered from the next query on.
  zone->set(zoneWith("renamed", "10.204.0.2"));
  EXPECT_EQ(address(overUdp(port, query("renamed.velmor", 128))), "10.204.0.2");
  EXPECT_EQ(address(overUdp(port, query("pcb.velmor", 128))), "");
}

// The address the host and velmorctl ask needs no address added anywhere: all of 127.0.0.0/8 is
// loopback, on Linux and on Windows alike.
TEST(DnsListener, AnswersOnTheLoopbackResponderAddress) {
  auto zone = std::make_shared<CurrentZone>();
  zone->set(zoneWith("pcb", "10.204.0.2"));
  auto listener = DnsListener::Open(kLoopbackResponder, 0, zone);
  ASSERT_TRUE(listener) << listener.error().text();
  EXPECT_EQ(address(overUdp((*listener)->port(), query("pcb.velmor", 128), kLoopbackResponder)),
            "10.204.0.2");
}

// The client velmorctl and the NSS module ask with: found, not found, a pointer, and silence
// where nothing listens.
TEST(DnsListener, ClientReadsTheAnswers) {
  auto zone = std::make_shared<CurrentZone>();
  const auto self = testing::member("a", "alpha", "10.204.0.1");
  zone->set(Zone::Build(
      self, {testing::network("lab", {self, testing::member("b", "pcb", "10.204.0.2")})}));
  auto listener = DnsListener::Open(kLoopback, 0, zone);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::uint16_t port = (*listener)->port();

  const auto found = AskResponder(kLoopback, port, "pcb.velmor", kTypeA);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found());
  EXPECT_EQ(found->address, (std::vector<std::uint8_t>{10, 204, 0, 2}));

  const auto missing = AskResponder(kLoopback, port, "nobody.velmor", kTypeA);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found());
  EXPECT_EQ(missing->rcode, static_cast<int>(Rcode::kNXDomain));

  const auto pointer = AskResponder(kLoopback, port, "2.0.204.10.in-addr.arpa", kTypePTR);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->target, "pcb.lab.velmor");

  listener->reset();
  EXPECT_FALSE(AskResponder(kLoopback, port, "pcb.velmor", kTypeA));
}

TEST(DnsListener, BusyPortIsAnError) {
  auto zone = std::make_shared<CurrentZone>();
  auto first = DnsListener::Open(kLoopback, 0, zone);
  ASSERT_TRUE(first);
  auto second = DnsListener::Open(kLoopback, (*first)->port(), zone);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("127.0.0.1:"), std::string::npos) << second.error().text();
}

}  // namespace
}  // namespace velmor::names
