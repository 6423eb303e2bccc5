// The driver's control codes as the system's CTL_CODE builds them, and the bytes each request
// carries.
#include "tunnel/tap_control_windows.h"

#include <gtest/gtest.h>

#include "core/win32.h"

#include <winioctl.h>

namespace velmor::tunnel {
namespace {

// CTL_CODE puts device type 0x22 (FILE_DEVICE_UNKNOWN) from bit 16 up and the function from bit 2
// up; buffered method and any access are both 0. For function 6: 0x22 << 16 | 6 << 2 = 0x220018,
// which is 2228248 in decimal.
TEST(TapControl, CodesAreTheDriversBufferedRequests) {
  struct Case {
    std::uint32_t code;
    DWORD function;
    std::uint32_t value;
  };
  const Case cases[] = {{kTapGetVersion, 2, 0x220008},
                        {kTapGetMTU, 3, 0x22000C},
                        {kTapSetMediaStatus, 6, 0x220018},
                        {kTapConfigTun, 10, 0x220028}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, c.value) << c.function;
    EXPECT_EQ(c.code, CTL_CODE(FILE_DEVICE_UNKNOWN, c.function, METHOD_BUFFERED, FILE_ANY_ACCESS))
        << c.function;
  }
  EXPECT_EQ(kTapSetMediaStatus, 2228248u);
  EXPECT_EQ(kTapConfigTun, 2228264u);
}

TEST(TapControl, BuffersCarryTheirFieldsInTheDriversOrder) {
  // The media status is four bytes with 1 in the first for true. The TUN config holds the local
  // address, then the network, then the mask, four bytes each.
  EXPECT_EQ(mediaStatusBuffer(true), (MediaStatusBuffer{1, 0, 0, 0}));
  EXPECT_EQ(mediaStatusBuffer(false), (MediaStatusBuffer{0, 0, 0, 0}));
  EXPECT_EQ(configTunBuffer({10, 204, 3, 4}, {10, 204, 0, 0}, {255, 255, 0, 0}),
            (ConfigTunBuffer{10, 204, 3, 4, 10, 204, 0, 0, 255, 255, 0, 0}));
}

}  // namespace
}  // namespace velmor::tunnel
