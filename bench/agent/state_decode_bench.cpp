// Decoding a large control answer, as the desktop window's poller does every 300 ms: the
// service's State with many networks and members, as big as the client reads (16 MiB).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "agent/control_records.h"
#include "agent/remote.h"
#include "core/json.h"

namespace velmor::agent {
namespace {

// Adds networks of 150 devices each and re-encodes the whole answer after every network, stopping
// once the encoding reaches 64 KiB below kMaxResponseBytes. All of this runs before timing starts.
std::string largeAnswer() {
  Response answer;
  answer.State.Connected = true;
  answer.State.Status = "В сети · защищённое соединение";
  std::size_t size = 0;
  for (int n = 0; size < kMaxResponseBytes - (64u << 10); ++n) {
    protocol::NetworkInfo network{.ID = "net-" + std::to_string(n),
                                  .Name = "Сеть " + std::to_string(n),
                                  .Role = "owner",
                                  .Count = 150,
                                  .Devices = {}};
    for (int d = 0; d < 150; ++d) {
      protocol::DeviceInfo device;
      device.ID = std::string(64, 'a');
      device.Name = "computer-" + std::to_string(d);
      // n % 250 keeps the third part of the address in 0 to 249, and d + 1 gives 1 to 150 for the
      // last part.
      device.IP = "10.204." + std::to_string(n % 250) + "." + std::to_string(d + 1);
      device.Online = d % 2 == 0;
      device.Connection = "LAN";
      device.LatencyMS = d;
      network.Devices.push_back(device);
    }
    answer.State.Networks.push_back(std::move(network));
    size = core::json::Encode(answer).size();
  }
  // The answer is encoded once more to return it, because the loop keeps only the size.
  return core::json::Encode(answer);
}

void BM_DecodeFirst(benchmark::State& st) {
  const std::string body = largeAnswer();
  for (auto _ : st) {
    Response out;
    // Decodes with the same kMaxResponseBytes limit the client uses. An error marks the run as
    // skipped and leaves the loop.
    if (auto err = core::json::DecodeFirst(body, out, kMaxResponseBytes)) {
      st.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  // Reports iterations times body size, so the results appear as bytes per second.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_DecodeFirst)->Unit(benchmark::kMillisecond);

void BM_ParseFirst(benchmark::State& st) {
  const std::string body = largeAnswer();
  for (auto _ : st) {
    core::json::Value v;
    // Builds only a generic Value, which separates the cost of parsing from the cost of filling
    // Response.
    if (auto err = core::json::ParseFirst(body, v, kMaxResponseBytes)) {
      st.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_ParseFirst)->Unit(benchmark::kMillisecond);

// The same parse through a string stream, the way it was done before: for comparison only.
void BM_ParseThroughStream(benchmark::State& st) {
  const std::string body = largeAnswer();
  for (auto _ : st) {
    core::json::Value v;
    // The stream copies body on every iteration, and that copy is part of the timed work.
    std::istringstream in{body};
    in >> v;
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}
// Iterations(2) fixes this run at exactly two passes.
BENCHMARK(BM_ParseThroughStream)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace velmor::agent
