// Relayed peer datagrams through the real server: two devices logged in over a pinned carrier
// share a network; device A sends frame 29 with full-size datagrams from one task as fast as it
// can, device B reads them on another. Client and server share this process (and its cores).
// With "cross", A and B log in to two servers of one deployment over PostgreSQL (each in a
// process of its own) and the datagrams cross the server-to-server link; with "apart", both log
// in to one server (SQLite) that runs in a process of its own, the fair comparison for "cross".
//   coordinator_relay_bench [seconds] [carrier] [cross|apart]     default 5, "tcp" (pinned TLS)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "served_cluster.h"
#include "served_deployment.h"

namespace {

using namespace velmor;
using coordinator::testing::Client;
using Clock = std::chrono::steady_clock;

// A full-size peer datagram as the engine relays it: 1486 bytes of payload, 1489 with the
// frame header. The payload starts with the sender's and the receiver's raw device IDs.
constexpr std::size_t kRelayPayloadBytes = 1486;
constexpr std::size_t kRelayFrameBytes = protocol::kFrameHeaderSize + kRelayPayloadBytes;
constexpr std::size_t kDeviceIDBytes = 32;
// Each payload carries its sequence number after the two IDs, so that gaps can be told apart
// from a short count at the end.
constexpr std::size_t kSequenceOffset = 2 * kDeviceIDBytes;
// The receiver gives up this long after the last frame once the sender has stopped.
constexpr auto kDrainTimeout = std::chrono::seconds(2);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

bool act(Client& c, std::uint64_t seq, const char* op) {
  if (auto e = c.wire->JSON(protocol::kFrameAction,
                            protocol::Action{seq, op, "", "bench", "password1", ""})) {
    std::fprintf(stderr, "%s: %s\n", op, e.text().c_str());
    return false;
  }
  auto result = c.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult);
  if (!result.Error.empty()) std::fprintf(stderr, "%s: %s\n", op, result.Error.c_str());
  return result.Error.empty();
}

core::Bytes relay_payload(const Client& from, const Client& to) {
  core::Bytes payload(kRelayPayloadBytes);
  auto a = core::hex_decode(from.info.ID).value();
  auto b = core::hex_decode(to.info.ID).value();
  std::memcpy(payload.data(), a.data(), kDeviceIDBytes);
  std::memcpy(payload.data() + kDeviceIDBytes, b.data(), kDeviceIDBytes);
  for (std::size_t i = 2 * kDeviceIDBytes; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 13);
  return payload;
}

// A warm-up frame goes first (again until one comes through), so that the timing starts with
// both streams carrying data and a relay that did not open shows as such, not as losses.
constexpr std::uint64_t kWarmUp = ~std::uint64_t{0};
constexpr auto kRelayOpenTimeout =
    std::chrono::seconds(15);  // a server link comes up within seconds
constexpr auto kWarmUpInterval = std::chrono::milliseconds(5);

struct Received {
  std::uint64_t frames = 0;
  std::uint64_t malformed = 0;
  std::uint64_t gaps = 0;         // places where frames went missing in the middle
  std::uint64_t next = 0;         // the sequence number expected next
  std::uint64_t first_gap = 0;    // where the first gap was
  std::atomic<bool> open{false};  // a warm-up frame came through
  Clock::time_point last;
  std::string error;
};

// The receiving task: counts relayed frames until the sender is done and the stream is quiet.
void receive(Client& b, const std::atomic<bool>& sending, Received& r) {
  for (;;) {
    b.wire->conn().SetReadDeadline(core::Clock::now() + kDrainTimeout);
    auto f = b.wire->ReadFrame();
    if (!f) {
      bool quiet = f.error().is(core::ErrDeadlineExceeded());
      if (quiet && sending) continue;
      if (!quiet) r.error = f.error().text();
      return;
    }
    if (f->type != protocol::kFrameRelay) continue;
    ++r.frames;
    r.last = Clock::now();
    if (f->payload.size() != kRelayPayloadBytes) {
      ++r.malformed;
      continue;
    }
    std::uint64_t seq = core::get_be64(&f->payload[kSequenceOffset]);
    if (seq == kWarmUp) {
      --r.frames;
      r.open = true;
      continue;
    }
    if (seq != r.next && r.gaps++ == 0) r.first_gap = r.next;
    r.next = seq + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  std::string carrier = argc > 2 ? argv[2] : "tcp";
  const std::string where = argc > 3 ? argv[3] : "";
  const bool cross = where == "cross";

  std::unique_ptr<coordinator::testing::PostgresCluster> pg;
  std::unique_ptr<coordinator::bench::ServedCluster> cluster;
  std::unique_ptr<coordinator::bench::ServedDeployment> single;
  if (cross) {
    auto started = coordinator::testing::PostgresCluster::Start();
    if (!started) {
      std::fprintf(stderr, "postgresql: %s\n", started.error().text().c_str());
      return 2;
    }
    pg = std::move(*started);
    cluster = std::make_unique<coordinator::bench::ServedCluster>(pg.get(), 2);
  } else if (where == "apart") {
    cluster = std::make_unique<coordinator::bench::ServedCluster>(nullptr, 1);
  } else {
    single = std::make_unique<coordinator::bench::ServedDeployment>();
  }
  auto dial = [&](int server) {
    return cluster ? cluster->Dial(server % cluster->Servers(), carrier) : single->Dial(carrier);
  };
  auto new_login = [&](std::string name) {
    return cluster ? cluster->NewLogin(std::move(name)) : single->NewLogin(std::move(name));
  };
  auto ta = dial(0);
  auto tb = dial(1);
  if (!ta || !tb) {
    std::fprintf(stderr, "dial: %s\n", (!ta ? ta : tb).error().text().c_str());
    return 1;
  }
  Client a = coordinator::testing::ConnectOver(std::move(ta->conn), new_login("a"));
  Client b = coordinator::testing::ConnectOver(std::move(tb->conn), new_login("b"));
  if (a.info.ID.empty() || b.info.ID.empty()) {
    std::fprintf(stderr, "login refused: %s%s\n", a.refusal.c_str(), b.refusal.c_str());
    return 1;
  }
  if (!act(a, 1, "create") || !act(b, 2, "join")) return 1;
  core::Bytes payload = relay_payload(a, b);

  std::atomic<bool> sending{true};
  Received got;
  std::thread reader([&] { receive(b, sending, got); });
  core::put_be64(&payload[kSequenceOffset], kWarmUp);
  for (auto until = Clock::now() + kRelayOpenTimeout; !got.open && Clock::now() < until;) {
    (void)a.wire->Send(protocol::kFrameRelay, payload);
    std::this_thread::sleep_for(kWarmUpInterval);
  }
  if (!got.open) {
    std::fprintf(stderr, "the server relays nothing from A to B\n");
    sending = false;
    reader.join();
    return 1;
  }
  double cpu_before = cpu_seconds();
  auto start = Clock::now();
  auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t sent = 0;
  std::string send_error;
  while (send_error.empty() && Clock::now() < until) {
    for (int i = 0; i < 64; ++i) {
      core::put_be64(&payload[kSequenceOffset], sent);
      if (auto e = a.wire->Send(protocol::kFrameRelay, payload)) {
        send_error = e.text();
        break;
      }
      ++sent;
    }
  }
  double send_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  reader.join();
  double cpu = cpu_seconds() - cpu_before;

  double wall =
      std::chrono::duration<double>((got.frames ? got.last : Clock::now()) - start).count();
  auto mbit = [&](std::size_t bytes) { return double(got.frames) * bytes * 8 / wall / 1e6; };
  std::printf("carrier %s, %s, %.1f s of sending, frame %zu bytes (payload %zu)\n", carrier.c_str(),
              cross     ? "across two servers"
              : cluster ? "one server in its own process"
                        : "one server",
              send_seconds, kRelayFrameBytes, kRelayPayloadBytes);
  std::printf("sent %llu frames, relayed %llu, lost %llu, malformed %llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got.frames),
              static_cast<unsigned long long>(sent - std::min(sent, got.frames)),
              static_cast<unsigned long long>(got.malformed));
  if (got.gaps)
    std::printf("frames missing in %llu places, the first before frame %llu\n",
                static_cast<unsigned long long>(got.gaps),
                static_cast<unsigned long long>(got.first_gap));
  std::printf("relayed frames per second: %.0f\n", got.frames / wall);
  std::printf("relayed Mbit/s: payload %.0f, whole frames %.0f\n", mbit(kRelayPayloadBytes),
              mbit(kRelayFrameBytes));
  std::printf("CPU of this process (both clients%s): %.2f cores\n",
              cluster ? "; the servers run apart" : " and the server", cpu / wall);
  if (!send_error.empty()) std::printf("sender stopped: %s\n", send_error.c_str());
  if (!got.error.empty()) std::printf("receiver stopped: %s\n", got.error.c_str());
  return 0;
}
