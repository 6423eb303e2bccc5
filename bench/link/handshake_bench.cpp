// Time to a usable connection per carrier on loopback: TCP connect plus TLS 1.3, QUIC over UDP,
// QUIC over GRE (root only), each against the link's own server, and one echoed round trip
// after it. Also the stream throughput of each carrier.
#include <benchmark/benchmark.h>

#include "core/net.h"
#include "link/dial.h"
#include "link/listener.h"
#include "link/tls_conn.h"
#include "support/echo_server.h"
#include "support/pin_check.h"
#include "support/raw_socket.h"
#include "support/test_cert.h"

namespace velmor::link {
namespace {

using namespace std::chrono_literals;

struct Server {
  Server() {
    ListenConfig config;
    config.certificate = cert.Server();
    config.gre = testing::CanOpenRawSockets();
    auto l = Listener::Listen(config);
    address = (*l)->Address();
    echo = std::make_unique<testing::EchoServer>(std::move(*l));
  }
  testing::TestCert cert = testing::MakeValidCert();
  std::string address;
  std::unique_ptr<testing::EchoServer> echo;
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

core::Result<std::unique_ptr<core::Conn>> dial(const std::string& carrier) {
  auto ctx = core::Context().WithTimeout(10s);
  auto config = testing::PinnedConfig(server().cert.pin);
  if (carrier != "tcp") return Dial(ctx, carrier, server().address, config);
  auto tcp = core::DialTcp(ctx, server().address);
  if (!tcp) return tcp.error();
  auto tls = TlsConn::Client(ctx, std::move(*tcp), config);
  if (!tls) return tls.error();
  return std::unique_ptr<core::Conn>(std::move(*tls));
}

void BM_Handshake(benchmark::State& state, const std::string& carrier) {
  if (carrier == "gre" && !testing::CanOpenRawSockets()) {
    state.SkipWithError("GRE needs root");
    return;
  }
  std::uint8_t byte = 1;
  for (auto _ : state) {
    auto c = dial(carrier);
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      return;
    }
    // The QUIC server sees the stream only when data arrives: one round trip proves it usable.
    (void)(*c)->Write({&byte, 1});
    (void)core::ReadFull(**c, {&byte, 1});
    (*c)->Close();
  }
}

void BM_Throughput(benchmark::State& state, const std::string& carrier) {
  if (carrier == "gre" && !testing::CanOpenRawSockets()) {
    state.SkipWithError("GRE needs root");
    return;
  }
  auto c = dial(carrier);
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5A), back(chunk.size());
  for (auto _ : state) {
    std::thread writer([&] { (void)(*c)->Write(chunk); });
    (void)core::ReadFull(**c, back);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  (*c)->Close();
}

BENCHMARK_CAPTURE(BM_Handshake, tcp_tls, std::string("tcp"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handshake, quic_udp, std::string("udp"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handshake, quic_gre, std::string("gre"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, tcp_tls, std::string("tcp"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, quic_udp, std::string("udp"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, quic_gre, std::string("gre"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::link
