// The GRE socket's endpoint checks, which come before any socket is opened.
#include <gtest/gtest.h>

#include "link/gre_conn.h"

namespace velmor::link {
namespace {

TEST(GreEndpoint, BadPortsAreInvalidEndpoints) {
  for (const char* address : {"127.0.0.1:70000", "127.0.0.1:-1", "127.0.0.1:x", ":"}) {
    auto g = listenGRE(address, false);
    ASSERT_FALSE(g) << address;
    EXPECT_EQ(g.error().text(), "invalid GRE endpoint") << address;
  }
  EXPECT_FALSE(listenGRE("no-port", false));
}

}  // namespace
}  // namespace velmor::link
