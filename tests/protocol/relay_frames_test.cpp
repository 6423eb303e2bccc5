#include "protocol/relay_frames.h"

#include <gtest/gtest.h>

#include "protocol/frame.h"

namespace velmor::protocol {
namespace {

core::Bytes Payload(std::size_t n, std::uint8_t seed) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Frame 29 headers written by hand, so that the encoding is checked against the wire itself.
TEST(RelayFramesTest, FramesFollowOneAnotherAsOnTheWire) {
  RelayFrames frames;
  EXPECT_TRUE(frames.Empty());
  frames.Add(Payload(3, 1));
  frames.Add({});
  frames.Add(Payload(300, 2));
  EXPECT_FALSE(frames.Empty());
  const core::Bytes want =
      core::concat({core::Bytes{29, 0x00, 0x03}, Payload(3, 1), core::Bytes{29, 0x00, 0x00},
                    core::Bytes{29, 0x01, 0x2c}, Payload(300, 2)});
  EXPECT_EQ(core::Bytes(frames.Encoded().begin(), frames.Encoded().end()), want);
  frames.Clear();
  EXPECT_TRUE(frames.Empty());
  EXPECT_TRUE(frames.Encoded().empty());
}

// A batch grows to exactly kFlushBytes and never past it; a frame larger than that goes alone.
TEST(RelayFramesTest, FullOnlyWhenTheNextFrameWouldPassTheFlushSize) {
  struct Case {
    const char* name;
    std::size_t held;  // payload bytes of the one frame already held, or none when 0
    std::size_t next;
    bool full;
  };
  constexpr std::size_t kFlush = RelayFrames::kFlushBytes;
  constexpr std::size_t kTwo = 2 * kFrameHeaderSize;
  const Case cases[] = {
      {"empty, small frame", 0, 1486, false},
      {"empty, frame larger than a batch", 0, kMaxFramePayload, false},
      {"fills it exactly", 1000, kFlush - kTwo - 1000, false},
      {"one byte past", 1000, kFlush - kTwo - 1000 + 1, true},
      {"small beside small", 1486, 1486, false},
  };
  for (const auto& c : cases) {
    RelayFrames frames;
    if (c.held > 0) frames.Add(Payload(c.held, 3));
    EXPECT_EQ(frames.FullFor(c.next), c.full) << c.name;
  }
}

TEST(FrameTest, HeaderIsTypeThenBigEndianLength) {
  struct Case {
    std::uint8_t type;
    std::size_t size;
    core::Bytes header;
  };
  const Case cases[] = {
      {6, 0, {6, 0x00, 0x00}},
      {29, 1489, {29, 0x05, 0xd1}},
      {25, 256, {25, 0x01, 0x00}},
      {24, kMaxFramePayload, {24, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    core::Bytes out(kFrameHeaderSize + 2, 0xAA);
    PutFrameHeader(out.data(), c.type, c.size);
    EXPECT_EQ(core::Bytes(out.begin(), out.begin() + kFrameHeaderSize), c.header) << c.size;
    EXPECT_EQ(out[kFrameHeaderSize], 0xAA) << "wrote past the header";

    core::Bytes appended{0x01};
    const core::Bytes payload = Payload(c.size, 4);
    AppendFrame(appended, c.type, payload);
    EXPECT_EQ(appended, core::concat({core::Bytes{0x01}, c.header, payload})) << c.size;
  }
}

}  // namespace
}  // namespace velmor::protocol
