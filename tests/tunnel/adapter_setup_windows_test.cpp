// Which device the TAP-Windows tool made: the one instance ID that was not there before.
#include <gtest/gtest.h>

#include "tunnel/adapter_setup_windows.h"

namespace velmor::tunnel {
namespace {

struct NewInstanceCase {
  std::vector<std::string> before, after;
  std::string made;   // the instance found, or
  std::string error;  // the error's text
};

TEST(NewInstance, TheOneDeviceThatWasNotThereBefore) {
  const std::vector<NewInstanceCase> cases = {
      {{}, {"ROOT\\NET\\0000"}, "ROOT\\NET\\0000", ""},
      {{"ROOT\\NET\\0000"}, {"ROOT\\NET\\0000", "ROOT\\NET\\0001"}, "ROOT\\NET\\0001", ""},
      // Instance IDs compare without regard to case, as the system compares them.
      {{"root\\net\\0000"}, {"ROOT\\NET\\0000", "ROOT\\NET\\0001"}, "ROOT\\NET\\0001", ""},
      {{"ROOT\\NET\\0000"}, {"ROOT\\NET\\0000"}, "", "tapinstall made no new adapter"},
      {{}, {}, "", "tapinstall made no new adapter"},
      {{}, {"ROOT\\NET\\0000", "ROOT\\NET\\0001"}, "", "tapinstall made 2 adapters"},
  };
  for (const auto& c : cases) {
    auto got = newInstance(c.before, c.after);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.made);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmor::tunnel
