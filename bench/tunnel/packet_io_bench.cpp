// Packets per second through the adapter, a batch of one at a time: a write hands 1400-byte IPv4
// packets to the computer, a read takes 1400-byte packets the computer sends into the virtual
// network. Runs on a real TUN
// interface in a network namespace of its own; needs root (skipped with a note otherwise).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/file.h"
#include "core/unique_fd.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "tunnel/open_persistent.h"
#include "tunnel/packet_batch.h"
#include "tunnel/subnet.h"

namespace velmor::tunnel {
namespace {

constexpr std::size_t kPacketBytes = 1400;
constexpr std::size_t kHeaderBytes = 28;  // IPv4 and UDP
constexpr std::uint16_t kLocalPort = 7000;
constexpr std::uint16_t kPeerPort = 7001;
const IPv4Address kLocal = {10, 204, 0, 1};
const IPv4Address kPeer = {10, 204, 0, 9};

struct Setup {
  std::unique_ptr<PacketDevice> device;
  core::UniqueFd socket;  // bound to kLocal:kLocalPort
  std::string error;
};

Setup* setup = nullptr;  // built once in main before any benchmark runs

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += core::get_be16(p + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A 1400-byte UDP packet from the peer to the local socket.
core::Bytes inboundPacket() {
  core::Bytes pkt(kPacketBytes, 0xab);
  pkt[0] = 0x45;
  pkt[1] = 0;
  core::put_be16(&pkt[2], kPacketBytes);
  pkt[4] = pkt[5] = pkt[6] = pkt[7] = 0;
  pkt[8] = 64;
  pkt[9] = 17;
  pkt[10] = pkt[11] = 0;
  std::memcpy(&pkt[12], kPeer.data(), 4);
  std::memcpy(&pkt[16], kLocal.data(), 4);
  core::put_be16(&pkt[10], checksum(pkt.data(), 20));
  core::put_be16(&pkt[20], kPeerPort);
  core::put_be16(&pkt[22], kLocalPort);
  core::put_be16(&pkt[24], kPacketBytes - 20);
  pkt[26] = pkt[27] = 0;  // no UDP checksum
  return pkt;
}

std::string prepare(Setup& s) {
  if (::geteuid() != 0) return "needs root for a network namespace and a TUN interface";
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("cannot create a network namespace: ") + std::strerror(errno);
  char tmpl[] = "/tmp/velmor-tunnel-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return "cannot make a scratch directory";
  ::setenv("ProgramData", tmpl, 1);
  if (auto err = core::MakeDirectories(platform::DataDirectory(), 0700)) return err.text();
  const std::string ip = platform::System("ip");
  if (auto err = platform::Run(ip, {"tuntap", "add", "dev", "velmor0", "mode", "tun"}))
    return err.text();
  if (auto err = platform::Run(
          ip, {"link", "set", "dev", "velmor0", "alias", "Velmor persistent VPN adapter v1"}))
    return err.text();
  if (auto err = saveAdapter(adapterPath(), AdapterRecord{"velmor0", ""})) return err.text();
  auto dev = openPersistent(core::Context(), ipv4Text(kLocal));
  std::filesystem::remove_all(tmpl);
  if (!dev) return dev.error().text();
  s.device = std::move(*dev);

  s.socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kLocalPort);
  std::memcpy(&sa.sin_addr, kLocal.data(), 4);
  if (::bind(s.socket.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return std::string("bind: ") + std::strerror(errno);
  return {};
}

// Write: one packet handed to the computer and taken off the receiving socket per iteration.
void BM_Write(benchmark::State& state) {
  if (!setup->error.empty()) return state.SkipWithError(setup->error.c_str());
  core::Bytes packet = inboundPacket();
  const std::span<std::uint8_t> one(packet);
  std::uint8_t buf[2048];
  std::size_t delivered = 0;
  for (auto _ : state) {
    if (auto err = setup->device->WritePackets({&one, 1}))
      return state.SkipWithError(err.text().c_str());
    if (::recv(setup->socket.get(), buf, sizeof buf, 0) > 0) ++delivered;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketBytes));
  state.counters["delivered"] = static_cast<double>(delivered) / state.iterations();
}
BENCHMARK(BM_Write)->UseRealTime();

// Read: one packet sent by the computer into the virtual network and read off the device per
// iteration.
void BM_Read(benchmark::State& state) {
  if (!setup->error.empty()) return state.SkipWithError(setup->error.c_str());
  const std::string payload(kPacketBytes - kHeaderBytes, 'x');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPeerPort);
  std::memcpy(&to.sin_addr, kPeer.data(), 4);
  core::Context ctx;
  PacketBatch batch;
  std::size_t packets = 0;
  for (auto _ : state) {
    if (::sendto(setup->socket.get(), payload.data(), payload.size(), 0,
                 reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return state.SkipWithError(std::strerror(errno));
    // What waits is taken at once; the wait is only for when nothing does yet.
    for (;;) {
      if (auto err = setup->device->ReadReady(batch))
        return state.SkipWithError(err.text().c_str());
      if (!batch.empty()) break;
      if (auto err = setup->device->WaitReadable(ctx))
        return state.SkipWithError(err.text().c_str());
    }
    benchmark::DoNotOptimize(batch.packet(0).data());
    packets += batch.size();
  }
  state.SetItemsProcessed(state.iterations());
  // Above the adapter's MTU the computer sends each datagram as two fragments, both read here.
  state.counters["packets"] = static_cast<double>(packets) / state.iterations();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketBytes));
}
BENCHMARK(BM_Read)->UseRealTime();

}  // namespace
}  // namespace velmor::tunnel

int main(int argc, char** argv) {
  velmor::tunnel::Setup s;
  s.error = velmor::tunnel::prepare(s);
  if (!s.error.empty()) std::fprintf(stderr, "tunnel_bench: skipped: %s\n", s.error.c_str());
  velmor::tunnel::setup = &s;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
