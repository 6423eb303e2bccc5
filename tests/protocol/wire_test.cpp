#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <chrono>

#include "memory_conn.h"

namespace velmor::protocol {
namespace {

using namespace std::chrono_literals;
using testing::MemoryConn;

core::Bytes Pattern(std::size_t n) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

core::Bytes FrameBytes(std::uint8_t type, const core::Bytes& payload) {
  core::Bytes f{type, static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A Wire over a MemoryConn that the test can still look at.
struct WireOver {
  explicit WireOver(core::Bytes input = {}) {
    auto c = std::make_unique<MemoryConn>(std::move(input));
    conn = c.get();
    wire = std::make_unique<Wire>(std::move(c));
  }
  MemoryConn* conn;
  std::unique_ptr<Wire> wire;
};

// ---------------------------------------------------------------------------------------------
// Send

struct SendCase {
  const char* name;
  std::uint8_t type;
  std::size_t payload_size;
  std::size_t write_chunk;
};

class SendFrames : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendFrames, WritesTypeLengthAndPayloadWhole) {
  const auto& c = GetParam();
  WireOver w;
  w.conn->write_chunk = c.write_chunk;
  auto payload = Pattern(c.payload_size);
  ASSERT_FALSE(w.wire->Send(c.type, payload));
  EXPECT_EQ(w.conn->written, FrameBytes(c.type, payload));
  EXPECT_EQ(w.conn->written.size(), c.payload_size + 3);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, SendFrames,
    ::testing::Values(SendCase{"keepalive_empty", kFrameKeepalive, 0, SIZE_MAX},
                      SendCase{"relay_1489", kFrameRelay, 1489, SIZE_MAX},
                      SendCase{"largest_payload", kFrameRelay, 65535, SIZE_MAX},
                      SendCase{"one_byte_writes", kFrameAction, 300, 1},
                      SendCase{"seven_byte_writes", kFrameRelay, 1489, 7},
                      SendCase{"largest_in_pieces", kFrameRelay, 65535, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wire, KeepaliveIsThreeBytes) {
  WireOver w;
  ASSERT_FALSE(w.wire->Send(kFrameKeepalive, {}));
  EXPECT_EQ(w.conn->written, (core::Bytes{0x06, 0x00, 0x00}));
}

TEST(Wire, LargestPayloadMakesA65538ByteFrame) {
  WireOver w;
  ASSERT_FALSE(w.wire->Send(kFrameRelay, core::Bytes(65535, 0xab)));
  ASSERT_EQ(w.conn->written.size(), 65538u);
  EXPECT_EQ(w.conn->written[1], 0xff);
  EXPECT_EQ(w.conn->written[2], 0xff);
}

TEST(Wire, OversizedPayloadFailsBeforeAnythingHappens) {
  WireOver w;
  w.wire->SetWriteTimeout(10s);
  auto e = w.wire->Send(kFrameRelay, core::Bytes(65536));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(ErrFrameTooLarge()));
  EXPECT_EQ(e.text(), "frame too large");
  EXPECT_EQ(w.conn->write_calls, 0);
  EXPECT_FALSE(w.conn->write_deadline);
  EXPECT_TRUE(w.conn->written.empty());
}

TEST(Wire, ASmallerFrameAfterALargerOneCarriesNoStaleBytes) {
  WireOver w;
  ASSERT_FALSE(w.wire->Send(kFrameRelay, Pattern(2000)));
  w.conn->written.clear();
  const core::Bytes small{1, 2, 3};
  ASSERT_FALSE(w.wire->Send(kFrameAction, small));
  EXPECT_EQ(w.conn->written, FrameBytes(kFrameAction, small));
}

TEST(Wire, StreamThatAcceptsNothingIsAShortWrite) {
  WireOver w;
  w.conn->zero_writes = true;
  auto e = w.wire->Send(kFrameKeepalive, {});
  EXPECT_TRUE(e.is(core::ErrShortWrite())) << e.text();
}

TEST(Wire, WriteErrorIsReturned) {
  WireOver w;
  const auto broken = core::Error::New("broken pipe");
  w.conn->write_error = broken;
  w.conn->write_error_after = 5;
  w.conn->write_chunk = 2;
  auto e = w.wire->Send(kFrameRelay, Pattern(100));
  EXPECT_TRUE(e.is(broken)) << e.text();
  EXPECT_EQ(w.conn->written.size(), 5u);
}

TEST(Wire, NoWriteDeadlineWithoutTimeout) {
  WireOver w;
  ASSERT_EQ(w.wire->WriteTimeout(), core::Clock::duration::zero());
  ASSERT_FALSE(w.wire->Send(kFrameKeepalive, {}));
  EXPECT_FALSE(w.conn->write_deadline);
}

TEST(Wire, EachFrameGetsAWriteDeadlineTimeoutAhead) {
  WireOver w;
  w.wire->SetWriteTimeout(10s);
  EXPECT_EQ(w.wire->WriteTimeout(), 10s);
  auto before = core::Clock::now();
  ASSERT_FALSE(w.wire->Send(kFrameKeepalive, {}));
  auto after = core::Clock::now();
  ASSERT_TRUE(w.conn->write_deadline);
  EXPECT_GE(*w.conn->write_deadline, before + 10s);
  EXPECT_LE(*w.conn->write_deadline, after + 10s);
}

TEST(Wire, DeadlineErrorIsReturnedAndNothingWritten) {
  WireOver w;
  w.wire->SetWriteTimeout(1s);
  const auto refused = core::Error::New("deadlines not supported");
  w.conn->deadline_error = refused;
  auto e = w.wire->Send(kFrameKeepalive, {});
  EXPECT_TRUE(e.is(refused));
  EXPECT_EQ(w.conn->write_calls, 0);
}

// ---------------------------------------------------------------------------------------------
// JSON

struct Command {
  std::uint64_t Seq = 0;
  std::string Op;
};

constexpr auto json_fields(std::type_identity<Command>) {
  return std::tuple{core::json::field("Seq", &Command::Seq), core::json::field("Op", &Command::Op)};
}

TEST(Wire, JsonSendsTheEncodedRecordAsOneFrame) {
  WireOver w;
  ASSERT_FALSE(w.wire->JSON(kFrameAction, Command{7, "create"}));
  const std::string text = R"({"Seq":7,"Op":"create"})";
  EXPECT_EQ(w.conn->written, FrameBytes(kFrameAction, core::to_bytes(text)));
}

TEST(Wire, JsonStringPayload) {
  WireOver w;
  ASSERT_FALSE(w.wire->JSON(kFrameRefusal, std::string("a<b")));
  EXPECT_EQ(w.conn->written, FrameBytes(kFrameRefusal, core::to_bytes(R"("a\u003cb")")));
}

TEST(Wire, JsonTooLargeForAFrameIsRefusedUnsent) {
  WireOver w;
  auto e = w.wire->JSON(kFrameRefusal, std::string(70000, 'x'));
  EXPECT_TRUE(e.is(ErrFrameTooLarge()));
  EXPECT_EQ(w.conn->write_calls, 0);
}

// ---------------------------------------------------------------------------------------------
// ReadFrame

core::Bytes Concat(std::initializer_list<core::Bytes> parts) {
  core::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Wire, ReadsFramesBackToBackWhateverTheReadSizes) {
  const auto a = Pattern(1489), b = Pattern(65535);
  const auto stream =
      Concat({FrameBytes(kFrameRelay, a), {0x06, 0x00, 0x00}, FrameBytes(kFrameOverview, b)});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{1000}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    WireOver w(stream);
    w.conn->read_chunk = chunk;
    auto f1 = w.wire->ReadFrame();
    ASSERT_TRUE(f1) << f1.error().text();
    EXPECT_EQ(f1->type, kFrameRelay);
    EXPECT_EQ(f1->payload, a);
    auto f2 = w.wire->ReadFrame();
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->type, kFrameKeepalive);
    EXPECT_TRUE(f2->payload.empty());
    auto f3 = w.wire->ReadFrame();
    ASSERT_TRUE(f3);
    EXPECT_EQ(f3->type, kFrameOverview);
    EXPECT_EQ(f3->payload, b);
    EXPECT_TRUE(w.wire->ReadFrame().error().is(core::ErrEOF()));
  }
}

struct BrokenStream {
  const char* name;
  core::Bytes input;
  const core::Error& want;
};

TEST(Wire, StreamsEndingInsideAFrameAreErrors) {
  const BrokenStream cases[] = {
      {"empty stream", {}, core::ErrEOF()},
      {"header cut", {0x1d, 0x00}, core::ErrUnexpectedEOF()},
      {"no payload after header", {0x1d, 0x00, 0x05}, core::ErrUnexpectedEOF()},
      {"payload cut", {0x1d, 0x00, 0x05, 1, 2, 3}, core::ErrUnexpectedEOF()},
      {"second frame cut", Concat({{0x06, 0x00, 0x00}, {0x18, 0x01}}), core::ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireOver w(c.input);
    w.conn->read_chunk = 1;
    core::Error e;
    for (int i = 0; i < 3 && !e; ++i) e = w.wire->ReadFrame().error();
    EXPECT_TRUE(e.is(c.want)) << e.text();
  }
}

TEST(Wire, ReadErrorIsReturned) {
  WireOver w({0x1d, 0x00, 0x05, 1, 2});
  const auto reset = core::Error::New("connection reset by peer");
  w.conn->read_error = reset;
  EXPECT_TRUE(w.wire->ReadFrame().error().is(reset));
}

TEST(Wire, EachFrameGetsItsOwnPayload) {
  WireOver w(Concat({FrameBytes(kFrameRelay, {1, 2, 3}), FrameBytes(kFrameRelay, {4, 5, 6})}));
  auto f1 = w.wire->ReadFrame();
  auto f2 = w.wire->ReadFrame();
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->payload, (core::Bytes{1, 2, 3}));
  EXPECT_EQ(f2->payload, (core::Bytes{4, 5, 6}));
}

TEST(Wire, StreamPassesThrough) {
  WireOver w({9, 8, 7});
  std::uint8_t buf[8];
  auto n = w.wire->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  const core::Bytes raw{1, 2};
  ASSERT_TRUE(w.wire->Write(raw));
  EXPECT_EQ(w.conn->written, raw);
  EXPECT_FALSE(w.wire->Close());
}

}  // namespace
}  // namespace velmor::protocol
