// Frames on the server connection: a type byte, a big-endian 16-bit payload length and the
// payload. There is no padding, checksum or version field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace velmor::protocol {

inline constexpr std::size_t kFrameHeaderSize = 3;
inline constexpr std::size_t kMaxFramePayload = 65535;

// The whole list of frame types; any other type from the server is a protocol error.
inline constexpr std::uint8_t kFrameRefusal = 5;              // server: JSON string, the reason
inline constexpr std::uint8_t kFrameKeepalive = 6;            // client: empty, every 20 s
inline constexpr std::uint8_t kFrameServerKeepalive = 7;      // server: payload ignored
inline constexpr std::uint8_t kFrameConnectRequest = 20;      // client: JSON ConnectRequest
inline constexpr std::uint8_t kFrameChallenge = 21;           // server: 32 raw bytes
inline constexpr std::uint8_t kFrameChallengeSignature = 22;  // client: 64-byte Ed25519 signature
inline constexpr std::uint8_t kFrameLoginAccepted = 23;       // server: JSON DeviceInfo
inline constexpr std::uint8_t kFrameOverview = 24;            // server: JSON Overview
inline constexpr std::uint8_t kFrameMemberList = 25;          // server: JSON MemberList
inline constexpr std::uint8_t kFrameAction = 26;              // client: JSON Action
inline constexpr std::uint8_t kFrameActionResult = 27;        // server: JSON ActionResult
inline constexpr std::uint8_t kFrameRelay = 29;  // both: a peer datagram via the server

// Writes the header of a frame whose payload of size bytes (at most kMaxFramePayload) follows
// at out + kFrameHeaderSize, so that a payload already in place needs no copy.
inline void PutFrameHeader(std::uint8_t* out, std::uint8_t type, std::size_t size) {
  out[0] = type;
  core::put_be16(out + 1, static_cast<std::uint16_t>(size));
}

// Appends one whole frame (at most kMaxFramePayload of payload) to out.
inline void AppendFrame(core::Bytes& out, std::uint8_t type, core::ByteView payload) {
  std::uint8_t header[kFrameHeaderSize];
  PutFrameHeader(header, type, payload.size());
  out.insert(out.end(), header, header + kFrameHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
}

// One frame as read from the stream; the payload is the reader's own.
struct Frame {
  std::uint8_t type = 0;
  core::Bytes payload;
};

}  // namespace velmor::protocol
