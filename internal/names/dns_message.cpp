/*
 * Parses one incoming DNS query into the header's Query and Parsed shapes, and turns text names
 * into wire form. ParseQuery checks the fixed header, reads the single question with readName,
 * then reads an optional OPT record with readEdns. Every offset is checked against the message
 * size before it is read. WireName goes the other way, building the wire bytes of a name.
 */
#include "names/dns_message.h"

#include "names/label.h"

namespace velmor::names {
namespace {

constexpr std::uint16_t kFlagQR = 0x8000;
constexpr std::uint16_t kFlagRD = 0x0100;
constexpr std::uint16_t kFlagCD = 0x0010;
constexpr unsigned kOpcodeShift = 11;
constexpr std::uint16_t kOpcodeMask = 0xF;
constexpr std::uint16_t kEdnsDnssecOK = 0x8000;
constexpr std::size_t kFixedQuestionBytes = 4;  // type, class
constexpr std::size_t kFixedRecordBytes = 10;   // type, class, TTL, data length

// Reads the question's name at offset: its text form and the offset just past it.
std::optional<std::pair<std::string, std::size_t>> readName(core::ByteView m, std::size_t at) {
  std::string text;
  const std::size_t start = at;
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    const std::size_t length = m[at];
    if (length == 0) break;
    // The two top bits mark compression or a reserved form: neither belongs in a question.
    if (length > kMaxLabelBytes || at + 1 + length > m.size()) return std::nullopt;
    const std::string_view label(reinterpret_cast<const char*>(m.data()) + at + 1, length);
    // A dot inside a label would read as two labels in text form.
    if (label.find('.') != std::string_view::npos) return std::nullopt;
    if (!text.empty()) text += '.';
    text += label;
    at += 1 + length;
  }
  ++at;
  // The measure counts every length byte and the final zero, so "lab.velmor" takes 1+3+1+6+1 = 12
  // bytes.
  if (at - start > kMaxWireNameBytes) return std::nullopt;
  return std::pair{std::move(text), at};
}

// The OPT record at offset, which must end the message.
std::optional<Edns> readEdns(core::ByteView m, std::size_t at) {
  // The OPT record's owner name must be the root, which is a single zero byte.
  if (at + 1 + kFixedRecordBytes > m.size() || m[at] != 0) return std::nullopt;
  const std::uint8_t* p = m.data() + at + 1;
  if (core::get_be16(p) != kTypeOPT) return std::nullopt;
  // Past the type come the class (read as the UDP size), four TTL bytes (extended code, version,
  // flags), then the data length at offset 8.
  const std::size_t dataLength = core::get_be16(p + 8);
  // The record must end exactly where the message does, so trailing bytes make the query
  // malformed.
  if (at + 1 + kFixedRecordBytes + dataLength != m.size()) return std::nullopt;
  Edns edns;
  edns.udpSize = core::get_be16(p + 2);
  edns.version = p[5];
  edns.dnssecOK = (core::get_be16(p + 6) & kEdnsDnssecOK) != 0;
  return edns;
}

}  // namespace

Parsed ParseQuery(core::ByteView m) {
  // Starting silent means a message too short for a header, or an answer, returns before any id is
  // read.
  Parsed out{Unreadable::kSilent};
  if (m.size() < kHeaderBytes) return out;
  const std::uint16_t flags = core::get_be16(m.data() + 2);
  if (flags & kFlagQR) return out;  // answering answers is how loops begin
  out.id = core::get_be16(m.data());
  out.recursionDesired = (flags & kFlagRD) != 0;
  if (((flags >> kOpcodeShift) & kOpcodeMask) != 0) {
    out.value = Unreadable::kNotImp;
    return out;
  }
  // From here every failure is FORMERR, answered with the id and RD bit already kept.
  out.value = Unreadable::kFormErr;
  const std::uint16_t questions = core::get_be16(m.data() + 4);
  const std::uint16_t answers = core::get_be16(m.data() + 6);
  const std::uint16_t authorities = core::get_be16(m.data() + 8);
  const std::uint16_t additionals = core::get_be16(m.data() + 10);
  // Only the single OPT record may stand in the additional section.
  if (questions != 1 || answers != 0 || authorities != 0 || additionals > 1) return out;

  auto name = readName(m, kHeaderBytes);
  if (!name || name->second + kFixedQuestionBytes > m.size()) return out;
  Query query;
  query.id = out.id;
  query.recursionDesired = out.recursionDesired;
  query.checkingDisabled = (flags & kFlagCD) != 0;
  query.name = std::move(name->first);
  query.type = core::get_be16(m.data() + name->second);
  query.klass = core::get_be16(m.data() + name->second + 2);
  const std::size_t end = name->second + kFixedQuestionBytes;
  // This views the name, type and class in m, so it lives only as long as the message buffer.
  query.question = m.subspan(kHeaderBytes, end - kHeaderBytes);
  if (additionals == 1) {
    query.edns = readEdns(m, end);
    if (!query.edns) return out;
  } else if (end != m.size()) {
    return out;
  }
  out.value = std::move(query);
  return out;
}

std::optional<core::Bytes> WireName(std::string_view name) {
  core::Bytes out;
  // One final dot is dropped, so "." and "" both give the root, a single zero byte.
  if (name.ends_with('.')) name.remove_suffix(1);
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // An empty label comes from "a..b" or a leading dot.
    if (label.empty() || label.size() > kMaxLabelBytes) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  if (out.size() > kMaxWireNameBytes) return std::nullopt;
  return out;
}

}  // namespace velmor::names
