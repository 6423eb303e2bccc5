// The texts that name the TAP adapter and the values read about it, parsed without the system:
// interface GUIDs in braces form, device instance IDs, the device file's name, and the registry's
// UTF-16 text and text-list values as the device setup API and the registry hand them over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::tunnel {

// A GUID's fields as the system's GUID record holds them.
struct GUIDFields {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hexadecimal digits of either case, as
// NetCfgInstanceId holds it; nothing else.
std::optional<GUIDFields> parseGUIDText(std::string_view text);

// A root-enumerated network device: in upper case longer than 8 bytes and beginning ROOT\NET\.
bool rootNetInstance(std::string_view instance);

// Equal but for the case of ASCII letters (GUIDs, instance IDs and hardware IDs compare so).
bool equalFoldASCII(std::string_view a, std::string_view b);

// \\.\Global\<guid>.tap: the device file of the adapter with that interface GUID.
std::string tapDevicePath(std::string_view guid);

// A REG_SZ value: UTF-16LE up to its first terminating zero (or its end when it has none),
// as UTF-8.
std::string registryText(std::span<const std::uint8_t> raw);

// A REG_MULTI_SZ value (UTF-16LE texts, each ended by a zero, the list by another) holds an
// entry equal to wanted but for ASCII case.
bool multiTextContains(std::span<const std::uint8_t> raw, std::string_view wanted);

}  // namespace velmor::tunnel
