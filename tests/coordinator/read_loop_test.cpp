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
  bool OnReadable(std::span<std::uint8_t> scratch) override {
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();  // widen the window for a second worker
    bool keep = true;
    for (;;) {
      auto n = conn_->Read(scratch);
      if (n) {
        bytes_ += *n;
        continue;
      }
      keep = n.error().is(core::ErrDeadlineExceeded());
      break;
    }
    if (!keep) ended_ = true;
    busy_ = false;
    return keep;
  }
  void Unwatched() override { ++unwatched_; }
  int fd() { return conn_->ReadinessFd(); }

  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> busy_{false}, overlapped_{false}, ended_{false};
  std::atomic<int> unwatched_{0};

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

}  // namespace
}  // namespace velmor::coordinator
