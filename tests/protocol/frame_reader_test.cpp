#include "protocol/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/bytes.h"
#include "protocol/frame.h"

namespace velmor::protocol {
namespace {

struct Seen {
  std::uint8_t type;
  core::Bytes payload;
  bool operator==(const Seen&) const = default;
};

core::Bytes Encoded(const std::vector<Seen>& frames) {
  core::Bytes out;
  for (const auto& f : frames) {
    out.push_back(f.type);
    out.push_back(static_cast<std::uint8_t>(f.payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(f.payload.size()));
    out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  return out;
}

core::Bytes Filled(std::size_t n, std::uint8_t seed) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// Every way of cutting a stream must give back the same frames: pieces that end inside a
// header, inside a payload, exactly on a boundary, and pieces holding many frames.
TEST(FrameReaderTest, SameFramesWhateverThePieces) {
  const std::vector<Seen> frames = {
      {6, {}}, {29, Filled(1486, 1)}, {27, Filled(5, 2)}, {25, Filled(65535, 3)},
      {7, {}}, {29, Filled(1486, 4)}};
  const core::Bytes stream = Encoded(frames);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                            std::size_t{1489}, std::size_t{4096}, stream.size()}) {
    FrameReader reader;
    std::vector<Seen> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto part = core::ByteView(stream).subspan(at, std::min(piece, stream.size() - at));
      ASSERT_FALSE(reader.Feed(part, [&](std::uint8_t type, core::ByteView payload) {
        got.push_back({type, core::Bytes(payload.begin(), payload.end())});
        return core::Error{};
      }));
    }
    EXPECT_EQ(got, frames) << "pieces of " << piece;
    EXPECT_EQ(reader.Pending(), 0u) << "pieces of " << piece;
  }
}

TEST(FrameReaderTest, KeepsAnUnfinishedFrameForTheNextPiece) {
  FrameReader reader;
  core::Bytes stream = Encoded({{29, Filled(100, 9)}});
  int calls = 0;
  auto count = [&](std::uint8_t, core::ByteView) {
    ++calls;
    return core::Error{};
  };
  ASSERT_FALSE(reader.Feed(core::ByteView(stream).first(50), count));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(reader.Pending(), 50u);
  ASSERT_FALSE(reader.Feed(core::ByteView(stream).subspan(50), count));
  EXPECT_EQ(calls, 1);
}

TEST(FrameReaderTest, AnErrorFromTheHandlerStopsTheReading) {
  FrameReader reader;
  core::Bytes stream = Encoded({{26, {}}, {26, {}}, {26, {}}});
  int calls = 0;
  core::Error e = reader.Feed(stream, [&](std::uint8_t, core::ByteView) {
    return ++calls == 2 ? core::Error::New("stop here") : core::Error{};
  });
  EXPECT_EQ(e.text(), "stop here");
  EXPECT_EQ(calls, 2);
}

// Feeds stream to an in-place reader the way a connection would: each read copies at most piece
// bytes into the space the reader offers. Every frame's payload is overwritten where it lies once
// it is taken, as the session opens relayed packets, so a span that reached past its own frame
// would spoil the frames behind it.
std::vector<Seen> ReadInPlace(InPlaceFrameReader& reader, core::ByteView stream,
                              std::size_t piece) {
  std::vector<Seen> got;
  while (!stream.empty()) {
    auto space = reader.Space();
    EXPECT_GE(space.size(), kFrameHeaderSize + kMaxFramePayload);
    const std::size_t n = std::min({piece, space.size(), stream.size()});
    std::copy_n(stream.begin(), n, space.begin());
    stream = stream.subspan(n);
    reader.Filled(n);
    while (auto frame = reader.Next()) {
      got.push_back({frame->type, core::Bytes(frame->payload.begin(), frame->payload.end())});
      std::fill(frame->payload.begin(), frame->payload.end(), 0xEE);
    }
  }
  return got;
}

TEST(InPlaceFrameReaderTest, SameFramesWhateverThePieces) {
  const std::vector<Seen> frames = {
      {6, {}}, {29, Filled(1486, 1)}, {27, Filled(5, 2)},     {25, Filled(65535, 3)},
      {7, {}}, {29, Filled(1486, 4)}, {25, Filled(65535, 5)}, {29, Filled(1, 6)}};
  const core::Bytes stream = Encoded(frames);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{1489},
        std::size_t{16384}, std::size_t{65538}, stream.size()}) {
    InPlaceFrameReader reader;
    EXPECT_EQ(ReadInPlace(reader, stream, piece), frames) << "pieces of " << piece;
    EXPECT_EQ(reader.Pending(), 0u) << "pieces of " << piece;
  }
}

TEST(InPlaceFrameReaderTest, PayloadsAreWritableWhereTheyLie) {
  InPlaceFrameReader reader;
  const core::Bytes stream = Encoded({{29, Filled(8, 1)}, {29, Filled(8, 2)}});
  auto space = reader.Space();
  std::copy(stream.begin(), stream.end(), space.begin());
  reader.Filled(stream.size());
  auto first = reader.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.data(), space.data() + kFrameHeaderSize);
  first->payload[0] = 0x55;
  EXPECT_EQ(space[kFrameHeaderSize], 0x55);
  auto second = reader.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload.data(), space.data() + 2 * kFrameHeaderSize + 8);
  EXPECT_EQ(core::Bytes(second->payload.begin(), second->payload.end()), Filled(8, 2));
  EXPECT_FALSE(reader.Next());
}

// The kept part of a frame moves to the front of the buffer and the rest of it follows there.
TEST(InPlaceFrameReaderTest, KeepsAnUnfinishedFrameForTheNextRead) {
  InPlaceFrameReader reader;
  const core::Bytes stream = Encoded({{27, Filled(3, 7)}, {29, Filled(100, 9)}});
  const std::size_t cut = kFrameHeaderSize + 3 + 50;
  auto space = reader.Space();
  std::copy_n(stream.begin(), cut, space.begin());
  reader.Filled(cut);
  ASSERT_TRUE(reader.Next());
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.Pending(), 50u);
  auto rest = reader.Space();
  EXPECT_EQ(rest.data(), space.data() + 50);
  std::copy(stream.begin() + cut, stream.end(), rest.begin());
  reader.Filled(stream.size() - cut);
  auto frame = reader.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, 29);
  EXPECT_EQ(core::Bytes(frame->payload.begin(), frame->payload.end()), Filled(100, 9));
  EXPECT_EQ(reader.Pending(), 0u);
}

}  // namespace
}  // namespace velmor::protocol
