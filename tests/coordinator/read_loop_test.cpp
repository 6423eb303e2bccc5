#include "coordinator/read_loop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/fd_conn.h"

namespace velmor::coordinator {
namespace {

using namespace std::chrono_literals;

// Counts what one connection delivers, and notices if two workers ever run it at once.
class CountingReader : public Reader {
 public:
  explicit CountingReader(std::unique_ptr<core::FdConn> conn) : conn_(std::move(conn)) {
    conn_->SetReadDeadline(core::Clock::time_point(core::Clock::duration(1)));
  }
  // Reads everything there is. With a share, it then handles at most that much of what it
  // holds per turn, as a session with decrypted bytes still in hand does: only the loop's own
  // queue can bring it back, since its descriptor has nothing new to say.
  Outcome OnReadable(std::span<std::uint8_t> scratch) override {
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();  // widen the window for a second worker
    ++turns_;
    if (other_ && !seen_) seen_ = other_->handled_.load() + 1;
    Outcome outcome = Outcome::idle;
    for (;;) {
      auto n = conn_->Read(scratch);
      if (n) {
        bytes_ += *n;
        continue;
      }
      if (!n.error().is(core::ErrDeadlineExceeded())) outcome = Outcome::ended;
      break;
    }
    std::size_t held = bytes_ - handled_;
    handled_ += share_ ? std::min(share_, held) : held;
    if (outcome == Outcome::idle && handled_ < bytes_) outcome = Outcome::more;
    if (outcome == Outcome::ended) ended_ = true;
    busy_ = false;
    return outcome;
  }
  void Unwatched() override { ++unwatched_; }
  int fd() { return conn_->ReadinessFd(); }

  std::atomic<std::size_t> bytes_{0}, handled_{0};
  std::atomic<bool> busy_{false}, overlapped_{false}, ended_{false};
  std::atomic<int> unwatched_{0};
  std::atomic<int> turns_{0};
  std::size_t share_ = 0;
  const CountingReader* other_ = nullptr;  // whose progress to note at the first turn
  std::atomic<std::size_t> seen_{0};       // that progress plus one

 private:
  std::unique_ptr<core::FdConn> conn_;
};

TEST(ReadLoopTest, EveryConnectionReadByOneWorkerAtATimeUntilItEnds) {
  constexpr int kConnections = 64;
  constexpr std::size_t kBurst = 3000;
  auto loop = ReadLoop::Start(4);
  ASSERT_TRUE(loop) << loop.error().text();
  std::vector<core::UniqueFd> writers;
  std::vector<std::shared_ptr<CountingReader>> readers;
  for (int i = 0; i < kConnections; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    writers.emplace_back(sv[0]);
    auto reader =
        std::make_shared<CountingReader>(core::FdConn::Adopt(core::UniqueFd(sv[1])).value());
    ASSERT_FALSE((*loop)->Watch(reader->fd(), reader));
    readers.push_back(reader);
  }
  std::vector<std::uint8_t> burst(kBurst, 7);
  for (int round = 0; round < 20; ++round)
    for (auto& w : writers)
      ASSERT_EQ(::write(w.get(), burst.data(), burst.size()), ssize_t(kBurst));
  auto all_read = [&] {
    for (auto& r : readers)
      if (r->bytes_ != 20 * kBurst) return false;
    return true;
  };
  for (int i = 0; i < 500 && !all_read(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_read()) << "a connection was not read to the end of what it had";

  // The peers of the first half hang up: those readers end by themselves.
  for (int i = 0; i < kConnections / 2; ++i) writers[i].reset();
  auto first_half_ended = [&] {
    for (int i = 0; i < kConnections / 2; ++i)
      if (!readers[i]->ended_) return false;
    return true;
  };
  for (int i = 0; i < 500 && !first_half_ended(); ++i) std::this_thread::sleep_for(10ms);
  (*loop)->Stop();
  for (int i = 0; i < kConnections; ++i) {
    bool first_half = i < kConnections / 2;
    EXPECT_EQ(readers[i]->ended_.load(), first_half) << i;
    // Only a reader still watched at the stop is told; an ended one is left alone.
    EXPECT_EQ(readers[i]->unwatched_.load(), first_half ? 0 : 1) << i;
    EXPECT_FALSE(readers[i]->overlapped_) << i;
  }
  EXPECT_TRUE((*loop)->Watch(readers.back()->fd(), readers.back())) << "a stopped loop takes none";
}

// One worker and a connection that always has more: a reader that takes only its share each
// turn is run again without any new readiness, and a second connection is served between its
// turns instead of waiting for it to run dry.
TEST(ReadLoopTest, AReaderThatStopsEarlyRunsAgainAfterTheOthers) {
  auto loop = ReadLoop::Start(1);
  ASSERT_TRUE(loop) << loop.error().text();
  auto pair = [] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    return std::pair{
        core::UniqueFd(sv[0]),
        std::make_shared<CountingReader>(core::FdConn::Adopt(core::UniqueFd(sv[1])).value())};
  };
  auto [greedy_peer, greedy] = pair();
  auto [quiet_peer, quiet] = pair();
  greedy->share_ = 100;
  quiet->other_ = greedy.get();
  std::vector<std::uint8_t> lots(100000, 1);
  ASSERT_EQ(::write(greedy_peer.get(), lots.data(), lots.size()), ssize_t(lots.size()));
  ASSERT_FALSE((*loop)->Watch(greedy->fd(), greedy));
  ASSERT_FALSE((*loop)->Watch(quiet->fd(), quiet));
  ASSERT_EQ(::write(quiet_peer.get(), "x", 1), 1);
  for (int i = 0; i < 500 && (quiet->bytes_ == 0 || greedy->handled_ < lots.size()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quiet->bytes_, 1u);
  EXPECT_LE(quiet->seen_, lots.size()) << "the quiet connection waited for the greedy one";
  EXPECT_EQ(greedy->handled_, lots.size()) << "a reader with more was not run again";
  EXPECT_GE(greedy->turns_, 1000);
  (*loop)->Stop();
}

}  // namespace
}  // namespace velmor::coordinator
