/*
 * Checks that each carrier's name and label are what is expected and that ReadCarrier reads names
 * back.
 */
#include "protocol/carrier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::protocol {
namespace {

TEST(Carrier, NamesAndLabels) {
  struct Case {
    Carrier carrier;
    std::string name, label;
  };
  for (const auto& c : std::vector<Case>{{Carrier::tcp, "tcp", "TCP"},
                                         {Carrier::udp, "udp", "UDP"},
                                         {Carrier::gre, "gre", "GRE"}}) {
    EXPECT_EQ(CarrierName(c.carrier), c.name);
    EXPECT_EQ(CarrierLabel(c.carrier), c.label);
    // Reading the name back gives the same carrier.
    EXPECT_EQ(ReadCarrier(c.name), c.carrier) << c.name;
  }
}

// Case, spaces, other words and combined names are all refused: only the exact lower-case names
// read.
TEST(Carrier, OnlyTheExactNamesRead) {
  for (const std::string name : {"", "auto", "TCP", "Udp", "gre ", "quic", "tcp/udp"})
    EXPECT_EQ(ReadCarrier(name), std::nullopt) << name;
}

}  // namespace
}  // namespace velmor::protocol
