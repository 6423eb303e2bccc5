#include "protocol/carrier.h"

namespace velmor::protocol {

std::string_view CarrierName(Carrier c) {
  switch (c) {
    case Carrier::tcp:
      return "tcp";
    case Carrier::udp:
      return "udp";
    case Carrier::gre:
      return "gre";
  }
  return {};
}

std::string_view CarrierLabel(Carrier c) {
  switch (c) {
    case Carrier::tcp:
      return "TCP";
    case Carrier::udp:
      return "UDP";
    case Carrier::gre:
      return "GRE";
  }
  return {};
}

std::optional<Carrier> ReadCarrier(std::string_view name) {
  for (Carrier c : {Carrier::tcp, Carrier::udp, Carrier::gre})
    if (name == CarrierName(c)) return c;
  return std::nullopt;
}

}  // namespace velmor::protocol
