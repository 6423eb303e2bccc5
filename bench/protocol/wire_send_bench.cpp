// Wire::Send of relay frames: throughput, and allocations per frame once the reusable buffer has
// grown (which must be none: every relayed peer packet goes through here). On the reading side,
// Wire::ReadFrame beside the engine's cutting of relay frames where they were read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/frame_reader.h"
#include "protocol/wire.h"

namespace {

// Every allocation of this binary passes through here so that a benchmark can count its own.
std::atomic<std::uint64_t> allocations{0};

void* counted_alloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velmor;

// Accepts and forgets everything, like a stream with endless room.
class DiscardConn : public core::Conn {
 public:
  core::Result<std::size_t> Read(std::span<std::uint8_t>) override { return core::ErrEOF(); }
  core::Result<std::size_t> Write(core::ByteView buf) override {
    benchmark::DoNotOptimize(buf.data());
    return buf.size();
  }
  core::Error Close() override { return {}; }
  core::Error SetReadDeadline(core::Clock::time_point) override { return {}; }
  core::Error SetWriteDeadline(core::Clock::time_point) override { return {}; }
  std::string LocalAddress() const override { return {}; }
  std::string RemoteAddress() const override { return {}; }
};

// A relayed peer datagram: 1400 bytes of packet behind the sealed packet's 72-byte prefix and
// the datagram's own header, 1489 bytes in all.
constexpr std::size_t kRelayPayloadSize = 1489;

// Arg: write timeout in seconds (0: none, so no deadline is set per frame).
void BM_WireSendRelay(benchmark::State& state) {
  protocol::Wire wire(std::make_unique<DiscardConn>());
  wire.SetWriteTimeout(std::chrono::seconds(state.range(0)));
  const core::Bytes payload(kRelayPayloadSize, 0x42);
  if (wire.Send(protocol::kFrameRelay, payload)) state.SkipWithError("first send failed");

  const auto before = allocations.load();
  for (auto _ : state) {
    auto e = wire.Send(protocol::kFrameRelay, payload);
    benchmark::DoNotOptimize(e);
  }
  const auto allocated = allocations.load() - before;

  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          (kRelayPayloadSize + protocol::kFrameHeaderSize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs/iter"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WireSendRelay)->Arg(0)->Arg(10);

// Serves the same frame over and over.
class RepeatConn : public DiscardConn {
 public:
  explicit RepeatConn(core::Bytes frame) : frame_(std::move(frame)) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), frame_.size() - pos_);
    std::memcpy(buf.data(), frame_.data() + pos_, n);
    pos_ = (pos_ + n) % frame_.size();
    return n;
  }

 private:
  core::Bytes frame_;
  std::size_t pos_ = 0;
};

// The other direction, for comparison: each incoming frame gets its own payload buffer, which
// is handed on, so one allocation per frame is expected here.
void BM_WireReadFrameRelay(benchmark::State& state) {
  core::Bytes frame(protocol::kFrameHeaderSize + kRelayPayloadSize, 0x42);
  frame[0] = protocol::kFrameRelay;
  core::put_be16(&frame[1], kRelayPayloadSize);
  protocol::Wire wire(std::make_unique<RepeatConn>(std::move(frame)));

  const auto before = allocations.load();
  for (auto _ : state) {
    auto f = wire.ReadFrame();
    benchmark::DoNotOptimize(f);
  }
  const auto allocated = allocations.load() - before;

  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          (kRelayPayloadSize + protocol::kFrameHeaderSize));
  state.counters["allocs/iter"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WireReadFrameRelay);

// A stream of relay frames read as TLS records give it, at most 16 KiB at a time, so that frames
// straddle the reads.
class RelayStream {
 public:
  RelayStream() {
    core::Bytes frame(protocol::kFrameHeaderSize + kRelayPayloadSize, 0x42);
    frame[0] = protocol::kFrameRelay;
    core::put_be16(&frame[1], kRelayPayloadSize);
    for (int i = 0; i < kFrames; ++i) stream_.insert(stream_.end(), frame.begin(), frame.end());
  }
  std::size_t Read(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min({buf.size(), kRecordBytes, stream_.size() - pos_});
    std::memcpy(buf.data(), stream_.data() + pos_, n);
    pos_ = (pos_ + n) % stream_.size();
    return n;
  }

 private:
  static constexpr int kFrames = 97;
  static constexpr std::size_t kRecordBytes = 16 * 1024;
  core::Bytes stream_;
  std::size_t pos_ = 0;
};

// Stands for the transport opening a relayed packet where it lies: a call the reading loop
// cannot see into.
[[gnu::noinline]] void open_in_place(std::span<std::uint8_t> payload) {
  payload[payload.size() / 2] ^= 1;
  benchmark::ClobberMemory();
}

// The engine's read loop on the server connection: relay frames cut where they were read and
// changed there, as their packets are opened in place. No allocation, no copy but the read's.
void BM_InPlaceReadRelay(benchmark::State& state) {
  RelayStream stream;
  protocol::InPlaceFrameReader reader;
  std::uint64_t frames = 0;
  (void)reader.Space();
  const auto before = allocations.load();
  for (auto _ : state) {
    reader.Filled(stream.Read(reader.Space()));
    while (auto frame = reader.Next()) {
      open_in_place(frame->payload);
      ++frames;
    }
  }
  const auto allocated = allocations.load() - before;
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(frames) *
                          (kRelayPayloadSize + protocol::kFrameHeaderSize));
  state.counters["allocs/iter"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InPlaceReadRelay);

}  // namespace

BENCHMARK_MAIN();
