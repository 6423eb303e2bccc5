// The DNS messages the responder reads and writes: one question in, an answer of at most one
// record out. Queries come from anyone who can reach the responder, so the reader trusts
// nothing: every length is checked against what arrived, and a question may not use name
// compression (nothing precedes it to point at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.h"

namespace velmor::names {

inline constexpr std::uint16_t kDnsPort = 53;
inline constexpr std::size_t kHeaderBytes = 12;
// The longest name in wire form, length bytes and the root included.
inline constexpr std::size_t kMaxWireNameBytes = 255;

// Record types and the one class the responder knows.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint16_t kClassANY = 255;

enum class Rcode : std::uint8_t {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,
  kNXDomain = 3,
  kNotImp = 4,
  kRefused = 5,
};
// The extended code of EDNS: only version 0 exists.
inline constexpr std::uint16_t kRcodeBadVers = 16;

// The EDNS record of a query (its OPT pseudo-record).
struct Edns {
  std::uint16_t udpSize = 0;
  std::uint8_t version = 0;
  bool dnssecOK = false;
};

struct Query {
  std::uint16_t id = 0;
  bool recursionDesired = false;
  bool checkingDisabled = false;
  std::string name;  // text form, case as sent, no final dot; "" for the root
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::optional<Edns> edns;
  core::ByteView question;  // the question's bytes as they came, for the echo
};

// Why a message is not a query the responder answers normally.
enum class Unreadable {
  kSilent,   // not worth a word: too short for a header, or itself an answer
  kFormErr,  // a header, but a malformed query: FORMERR with the header alone
  kNotImp,   // an operation other than a query: NOTIMP
};

// What a message says: a query, or why not. A failure keeps the id to answer with.
struct Parsed {
  std::variant<Query, Unreadable> value;
  std::uint16_t id = 0;
  bool recursionDesired = false;
};

Parsed ParseQuery(core::ByteView message);

// A name in text form into wire form: labels of 1 to 63 bytes, at most 255 bytes in all;
// nullopt otherwise.
std::optional<core::Bytes> WireName(std::string_view name);

}  // namespace velmor::names
