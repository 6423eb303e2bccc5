// The responder's one decision: the answer to one message, from the zone alone. No recursion
// and no names outside the zone; over UDP an answer never has more bytes than the query had,
// so that a forged source cannot turn the responder into an amplifier: a longer answer goes
// out truncated (TC) and the asker repeats the query over TCP, or pads it (EDNS padding).
#pragma once

#include <chrono>
#include <cstddef>

#include "core/bytes.h"
#include "names/zone.h"

namespace velmor::names {

using namespace std::chrono_literals;

// How long askers may keep an answer, positive or negative: short, so that a rename or a new
// member shows within a few seconds even behind a caching resolver.
inline constexpr std::chrono::seconds kAnswerTtl = 2s;
// The UDP payload size the responder announces over EDNS.
inline constexpr std::uint16_t kEdnsUdpBytes = 1232;
// The largest message TCP's two-byte length prefix can carry.
inline constexpr std::size_t kTcpMessageBytes = 65535;

// The answer to message, at most limit bytes (over UDP: the message's own size); empty when
// nothing should be sent at all.
core::Bytes Answer(const Zone& zone, core::ByteView message, std::size_t limit);

}  // namespace velmor::names
