/*
 * Builds one padded DNS query, sends it over a connected UDP socket and parses the reply for an A
 * address or a PTR name. AskResponder makes the query under a random id, exchange sends it and
 * waits up to kAnswerWaitMs for one datagram, and a reply matching that id is walked by skipName
 * and readName.
 */
#include <cstring>
#include <random>

#include "core/bytes.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "names/dns_client.h"
#include "names/dns_message.h"
#include "names/label.h"

namespace velmor::names {
namespace {

constexpr std::uint16_t kEdnsPaddingOption = 12;
constexpr std::uint16_t kClientUdpBytes = 512;
constexpr std::size_t kReplyBufferBytes = 4096;

// The answer to one query, or nullopt when none came in time.
std::optional<core::Bytes> exchange(const core::IPv4Bytes& address, std::uint16_t port,
                                    const core::Bytes& q) {
  const core::UniqueFd socket = core::OpenSocket(AF_INET, SOCK_DGRAM);
  if (!socket.valid()) return std::nullopt;
  const int fd = socket.get();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, address.data(), address.size());
  std::optional<core::Bytes> out;
  // Connected, so that only the responder's own datagrams are read, and on Linux a port nobody
  // listens on refuses at once instead of waiting out the timeout (Windows sockets as core opens
  // them pass over that refusal, so there the wait runs out).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) {
    pollfd p = core::PollFd(fd, POLLIN);
    if (::poll(&p, 1, kAnswerWaitMs) == 1) {
      core::Bytes answer(kReplyBufferBytes);
      const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
      // A datagram shorter than a DNS header counts as no answer; bytes past kReplyBufferBytes are
      // not read.
      if (n >= static_cast<ssize_t>(kHeaderBytes)) {
        answer.resize(static_cast<std::size_t>(n));
        out = std::move(answer);
      }
    }
  }
  return out;
}

// Skips a name in an answer (labels, possibly ending in a compression pointer).
bool skipName(const core::Bytes& m, std::size_t& at) {
  while (at < m.size()) {
    const std::uint8_t length = m[at];
    // The top two bits set mark a compression pointer: two bytes, and the name ends there; false
    // if it runs past the message.
    if ((length & 0xC0) == 0xC0) {
      at += 2;
      return at <= m.size();
    }
    ++at;
    if (length == 0) return true;
    at += length;
  }
  return false;
}

// A PTR record's name, which the responder writes uncompressed.
std::optional<std::string> readName(const core::Bytes& m, std::size_t at, std::size_t end) {
  std::string name;
  while (at < end) {
    const std::uint8_t length = m[at++];
    if (length == 0) return name;
    // An over-long label or one crossing the record's end fails, as does reaching end without the
    // root label.
    if (length > kMaxLabelBytes || at + length > end) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(m.data()) + at, length);
    at += length;
  }
  return std::nullopt;
}

}  // namespace

core::Bytes PaddedQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
  auto wire = WireName(name);
  if (!wire) return {};
  // Header: the id, zero flags so no recursion is asked, one question, no answer or authority
  // records, and one additional record for the OPT.
  core::Bytes m = {static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id),
                   0,
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   1};
  m.insert(m.end(), wire->begin(), wire->end());
  m.insert(m.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0,
                     static_cast<std::uint8_t>(kClassIN)});
  // OPT: the root, its type, the UDP size, no extended code or flags, one padding option.
  constexpr std::size_t kOptFixed = 11, kOptionHeader = 4;
  // With a 20-byte question, m.size() is 32, used is 47 and pad is 465, so the query is exactly
  // 512 bytes; a question too long for that gets pad 0 but keeps the empty option.
  const std::size_t used = m.size() + kOptFixed + kOptionHeader;
  const std::size_t pad = used < kPaddedQueryBytes ? kPaddedQueryBytes - used : 0;
  const std::size_t optionBytes = kOptionHeader + pad;
  m.insert(
      m.end(),
      {0, 0, static_cast<std::uint8_t>(kTypeOPT), kClientUdpBytes >> 8, kClientUdpBytes & 0xFF, 0,
       0, 0, 0, static_cast<std::uint8_t>(optionBytes >> 8), static_cast<std::uint8_t>(optionBytes),
       0, kEdnsPaddingOption, static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)});
  m.insert(m.end(), pad, 0);
  return m;
}

std::optional<Reply> AskResponder(const core::IPv4Bytes& address, std::uint16_t port,
                                  const std::string& name, std::uint16_t type) {
  std::random_device random;
  const auto id = static_cast<std::uint16_t>(random());
  const core::Bytes q = PaddedQuery(id, name, type);
  // A name WireName rejects is reported as NXDomain without sending anything.
  if (q.empty()) return Reply{static_cast<int>(Rcode::kNXDomain), {}, {}};
  const auto answer = exchange(address, port, q);
  if (!answer) return std::nullopt;
  const core::Bytes& m = *answer;
  // A message with another id or without the response bit is no reply to this query.
  if (core::get_be16(m.data()) != id || !(m[2] & 0x80)) return std::nullopt;
  Reply reply;
  reply.rcode = m[3] & 0x0F;
  const std::uint16_t answers = core::get_be16(m.data() + 6);
  std::size_t at = kHeaderBytes;
  // The question is skipped only when exactly one is echoed; otherwise records are read straight
  // after the header.
  if (core::get_be16(m.data() + 4) == 1) {
    if (!skipName(m, at)) return std::nullopt;
    at += 4;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    // Each record is a name and 10 fixed bytes: type, class, TTL and data length; running past the
    // message rejects the whole reply.
    if (!skipName(m, at) || at + 10 > m.size()) return std::nullopt;
    const std::uint16_t rtype = core::get_be16(m.data() + at);
    const std::size_t length = core::get_be16(m.data() + at + 8);
    at += 10;
    if (at + length > m.size()) return std::nullopt;
    // Only the first record of the asked type counts, and an A record must carry exactly 4 bytes.
    if (rtype == type && type == kTypeA && length == 4 && reply.address.empty())
      reply.address.assign(m.begin() + at, m.begin() + at + 4);
    if (rtype == type && type == kTypePTR && reply.target.empty()) {
      auto target = readName(m, at, at + length);
      if (!target) return std::nullopt;
      reply.target = *target;
    }
    at += length;
  }
  return reply;
}

}  // namespace velmor::names
