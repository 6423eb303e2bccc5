/*
 * Turns one DNS query into the bytes of its reply. ParseQuery reads the message, answerFromZone
 * fills a Reply from a Zone lookup, and encode writes the header, the echoed question, at most one
 * answer, at most one authority record and an optional OPT record. Answer first encodes the whole
 * reply; if that exceeds limit it encodes again with TC set and no records; if that is still too
 * long, or the query is to be ignored, it returns no bytes.
 */
#include "names/responder.h"

#include <optional>
#include <vector>

#include "names/dns_message.h"
#include "names/label.h"

namespace velmor::names {
namespace {

constexpr std::uint16_t kFlagQR = 0x8000;
constexpr std::uint16_t kFlagAA = 0x0400;
constexpr std::uint16_t kFlagTC = 0x0200;
constexpr std::uint16_t kFlagRD = 0x0100;
// A compressed name: the top two bits mark a pointer, and kHeaderBytes is the offset where the
// echoed question's name starts, so a record owned by that name needs only two bytes for it.
constexpr std::uint16_t kNamePointerToQuestion = 0xC000 | kHeaderBytes;
// The negative-answer record's timers (refresh, retry, expire); nobody transfers this zone.
constexpr std::uint32_t kSoaRefresh = 3600, kSoaRetry = 600, kSoaExpire = 86400;
constexpr std::uint32_t kSoaSerial = 1;

std::uint32_t ttlSeconds() { return static_cast<std::uint32_t>(kAnswerTtl.count()); }

// One resource record: its owner name in wire form (empty: the question's name, by pointer).
struct Record {
  core::Bytes owner;
  std::uint16_t type = 0;
  core::Bytes data;
};

// What encode needs: question is the raw question section copied from the query, and answer and
// authority each hold at most one record.
struct Reply {
  std::uint16_t id = 0;
  bool recursionDesired = false;
  bool authoritative = false;
  Rcode rcode = Rcode::kNoError;
  std::uint8_t extendedRcode = 0;  // the upper 8 bits of a 12-bit code, over EDNS
  core::ByteView question;
  std::optional<Record> answer, authority;
  bool edns = false;
};

void put16(core::Bytes& out, std::uint16_t v) {
  out.resize(out.size() + 2);
  core::put_be16(out.data() + out.size() - 2, v);
}
void put32(core::Bytes& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  core::put_be32(out.data() + out.size() - 4, v);
}

void putRecord(core::Bytes& out, const Record& r) {
  if (r.owner.empty())
    put16(out, kNamePointerToQuestion);
  else
    out.insert(out.end(), r.owner.begin(), r.owner.end());
  put16(out, r.type);
  put16(out, kClassIN);
  put32(out, ttlSeconds());
  put16(out, static_cast<std::uint16_t>(r.data.size()));
  out.insert(out.end(), r.data.begin(), r.data.end());
}

core::Bytes encode(const Reply& r, bool truncated) {
  core::Bytes out;
  put16(out, r.id);
  std::uint16_t flags = kFlagQR | static_cast<std::uint16_t>(r.rcode);
  if (r.authoritative) flags |= kFlagAA;
  if (r.recursionDesired) flags |= kFlagRD;
  if (truncated) flags |= kFlagTC;
  put16(out, flags);
  // A truncated reply keeps the question and the OPT record but drops both record sections, so the
  // asker sees TC and retries.
  const bool records = !truncated;
  // An unreadable query has no question, so QDCOUNT is 0 and nothing is echoed.
  put16(out, r.question.empty() ? 0 : 1);
  put16(out, records && r.answer ? 1 : 0);
  put16(out, records && r.authority ? 1 : 0);
  put16(out, r.edns ? 1 : 0);
  out.insert(out.end(), r.question.begin(), r.question.end());
  if (records && r.answer) putRecord(out, *r.answer);
  if (records && r.authority) putRecord(out, *r.authority);
  if (r.edns) {
    out.push_back(0);  // the root
    put16(out, kTypeOPT);
    put16(out, kEdnsUdpBytes);
    out.push_back(r.extendedRcode);
    out.push_back(0);  // version
    put16(out, 0);     // no flags: the zone is not signed
    put16(out, 0);     // no options
  }
  return out;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Record soa(std::string_view apex) {
  const core::Bytes owner = *WireName(apex);
  Record r{owner, kTypeSOA, {}};
  r.data = owner;                                           // the primary server: the apex itself
  r.data.insert(r.data.end(), owner.begin(), owner.end());  // and no mailbox of its own
  // After the two names come serial, refresh, retry, expire and the minimum; the minimum is the
  // answer TTL, which bounds how long a negative answer is cached.
  for (std::uint32_t v : {kSoaSerial, kSoaRefresh, kSoaRetry, kSoaExpire, ttlSeconds()})
    put32(r.data, v);
  return r;
}

// An ANY query is served whatever the name holds, so a member asked with ANY gets its A record.
bool asksFor(const Query& q, std::uint16_t type) { return q.type == type || q.type == kTypeANY; }

// The answer section and code for a query of the zone.
void answerFromZone(const Zone& zone, const Query& q, Reply& reply) {
  const Lookup lookup = zone.Find(q.name);
  // Refused replies carry neither AA nor an SOA.
  if (lookup.outcome == Outcome::kOutsideZone || (q.klass != kClassIN && q.klass != kClassANY)) {
    reply.rcode = Rcode::kRefused;
    return;
  }
  reply.authoritative = true;
  // The apex the name lies in, whose record goes with every answer without data (how long a
  // negative answer may be kept).
  const std::string name = lowerAscii(q.name);
  // Only reverse names end with kReverseZone; any other name that reaches this line is in the
  // forward zone.
  const std::string_view apex = name.ends_with(kReverseZone) ? kReverseZone : kZone;
  switch (lookup.outcome) {
    case Outcome::kAddress:
      if (asksFor(q, kTypeA))
        reply.answer =
            Record{{}, kTypeA, core::Bytes(lookup.address.begin(), lookup.address.end())};
      break;
    case Outcome::kPointer:
      if (asksFor(q, kTypePTR)) reply.answer = Record{{}, kTypePTR, *WireName(lookup.target)};
      break;
    case Outcome::kNoData:
      // Only the apex gets its SOA as an answer; a network branch asked for SOA gets an empty
      // answer with the SOA in authority.
      if (asksFor(q, kTypeSOA) && name == apex) {
        reply.answer = soa(apex);
        reply.answer->owner.clear();  // the question's own name
      }
      break;
    case Outcome::kAmbiguous:
    case Outcome::kNoSuchName:
      reply.rcode = Rcode::kNXDomain;
      break;
    case Outcome::kOutsideZone:
      break;
  }
  // Every reply without an answer (NXDOMAIN, an existing name without data, a type the name lacks)
  // carries the apex's SOA in authority.
  if (!reply.answer) reply.authority = soa(apex);
}

}  // namespace

core::Bytes Answer(const Zone& zone, core::ByteView message, std::size_t limit) {
  const Parsed parsed = ParseQuery(message);
  Reply reply;
  reply.id = parsed.id;
  reply.recursionDesired = parsed.recursionDesired;
  // kSilent sends nothing; other errors still echo the ID and RD so the asker can match the reply.
  if (const auto* why = std::get_if<Unreadable>(&parsed.value)) {
    if (*why == Unreadable::kSilent) return {};
    reply.rcode = *why == Unreadable::kNotImp ? Rcode::kNotImp : Rcode::kFormErr;
  } else {
    const Query& q = std::get<Query>(parsed.value);
    reply.question = q.question;
    reply.edns = q.edns.has_value();
    // A nonzero EDNS version gets BADVERS: the 12-bit code is split, its low 4 bits going into the
    // header and the rest into the OPT record's extended code byte.
    if (q.edns && q.edns->version != 0) {
      reply.extendedRcode = kRcodeBadVers >> 4;
      reply.rcode = static_cast<Rcode>(kRcodeBadVers & 0xF);
    } else {
      answerFromZone(zone, q, reply);
    }
  }
  core::Bytes whole = encode(reply, false);
  if (whole.size() <= limit) return whole;
  core::Bytes truncated = encode(reply, true);
  if (truncated.size() <= limit) return truncated;
  return {};
}

}  // namespace velmor::names
