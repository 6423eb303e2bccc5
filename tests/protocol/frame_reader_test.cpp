#include "protocol/frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/bytes.h"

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

}  // namespace
}  // namespace velmor::protocol
