// Wire::Send of relay frames: throughput, and allocations per frame once the reusable buffer has
// grown (which must be none: every relayed peer packet goes through here).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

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

}  // namespace

BENCHMARK_MAIN();
