// The TAP-Windows driver's device control requests that the adapter uses, and the buffers they
// carry. A code is CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS) with
// the function numbers of the driver's public header; the values are spelled out here so that
// they can be checked without the system's headers.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/ipv4.h"

namespace velmor::tunnel {

inline constexpr std::uint32_t kFileDeviceUnknown = 0x22;
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kFileAnyAccess = 0;

constexpr std::uint32_t tapControlCode(std::uint32_t function) {
  return (kFileDeviceUnknown << 16) | (kFileAnyAccess << 14) | (function << 2) | kMethodBuffered;
}

// Queries the opening procedure does not need (output: major, minor and debug version as three
// 32-bit numbers; the driver's MTU as one), named so that diagnostics ask the same driver.
inline constexpr std::uint32_t kTapGetVersion = tapControlCode(2);
inline constexpr std::uint32_t kTapGetMTU = tapControlCode(3);
// Input: 32-bit 1 (media connected) or 0 (disconnected).
inline constexpr std::uint32_t kTapSetMediaStatus = tapControlCode(6);
// Input: local address, network and mask, 4 bytes each in network byte order. From then on the
// device carries bare IPv4 packets without Ethernet header (point-to-point, TUN mode).
inline constexpr std::uint32_t kTapConfigTun = tapControlCode(10);

using MediaStatusBuffer = std::array<std::uint8_t, 4>;
using ConfigTunBuffer = std::array<std::uint8_t, 12>;

// The 32-bit little-endian connected (1) or disconnected (0).
MediaStatusBuffer mediaStatusBuffer(bool connected);
ConfigTunBuffer configTunBuffer(const protocol::IPv4Address& local,
                                const protocol::IPv4Address& network,
                                const protocol::IPv4Address& mask);

}  // namespace velmor::tunnel
