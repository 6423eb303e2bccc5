// Carriers: the three ways to the coordination server. Settings, the signed directory and the
// link name them "tcp", "udp" and "gre"; the engine's state shows them as "TCP", "UDP" and
// "GRE". A name is read into a Carrier once, where it comes in, and compared as a Carrier after.
#pragma once

#include <optional>
#include <string_view>

namespace velmor::protocol {

enum class Carrier { tcp, udp, gre };

// "tcp", "udp" or "gre".
std::string_view CarrierName(Carrier c);
// "TCP", "UDP" or "GRE".
std::string_view CarrierLabel(Carrier c);
// The carrier of an exact name (lower case); none for anything else.
std::optional<Carrier> ReadCarrier(std::string_view name);

}  // namespace velmor::protocol
