/*
 * This is the epoll form of the read loop. Workers block on one shared set that holds two
 * level-triggered wake-ups (stop under kStopId, queue under kQueueId) and every watched
 * descriptor, each registered one-shot under its own id. On each wake-up a worker takes either a
 * descriptor's id or, for the queue wake-up, the front id of queued_. It runs that reader outside
 * mu_ and lets after() choose between re-arming, queueing and forgetting. A descriptor stays
 * disarmed while its reader runs or waits in the queue, so no reader runs on two workers at once.
 * Stop signals the stop wake-up, joins the workers, then ends the readers still watched.
 */
#include <sys/epoll.h>

#include <cerrno>

#include "coordinator/read_loop.h"

namespace velmor::coordinator {
namespace {

// One-shot: after one event the descriptor is disarmed until after() re-arms it.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// Adds a wake-up to the set, level-triggered: it wakes workers for as long as it stays
// signalled.
core::Result<core::Wake> add_wake(int epoll, std::uint64_t id) {
  auto wake = core::Wake::Create();
  if (!wake) return wake.error();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake->fd(), &ev) != 0)
    return core::Error::System("epoll_ctl", errno);
  return wake;
}

}  // namespace

core::Result<std::unique_ptr<ReadLoop>> ReadLoop::Start(std::size_t workers) {
  std::unique_ptr<ReadLoop> loop(new ReadLoop());
  loop->epoll_ = core::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!loop->epoll_.valid()) return core::Error::System("epoll_create1", errno);
  auto stop = add_wake(loop->epoll_.get(), kStopId);  // never cleared: wakes every worker
  if (!stop) return stop.error();
  loop->stop_ = std::move(*stop);
  auto queue = add_wake(loop->epoll_.get(), kQueueId);
  if (!queue) return queue.error();
  loop->queue_ = std::move(*queue);
  // At least one worker runs even when zero is asked for.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
    loop->workers_.emplace_back([l = loop.get()] { l->work(); });
  return loop;
}

ReadLoop::~ReadLoop() { Stop(); }

core::Error ReadLoop::Watch(int fd, std::shared_ptr<Reader> reader) {
  if (fd < 0) return core::Error::New("read loop: the connection has no readiness descriptor");
  std::lock_guard lock(mu_);
  if (stopped_) return core::Error::New("read loop: stopped");
  std::uint64_t id = next_id_++;
  watched_.emplace(id, Watched{fd, std::move(reader)});
  epoll_event ev{};
  ev.events = kReadEvents;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    watched_.erase(id);
    return core::Error::System("epoll_ctl", err);
  }
  return {};
}

void ReadLoop::work() {
  std::vector<std::uint8_t> scratch(kScratchBytes);
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(epoll_.get(), &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any failed wait other than EINTR also ends the worker.
    if (n < 0 || (n == 1 && ev.data.u64 == kStopId)) return;
    if (n == 0) continue;
    // The queue wake-up is level-triggered, so several workers may wake for a single queued id.
    // Those that find the queue empty get 0, the stop id, which no watch uses.
    std::uint64_t id = ev.data.u64 == kQueueId ? takeQueued() : ev.data.u64;
    std::shared_ptr<Reader> reader;
    {
      std::lock_guard lock(mu_);
      auto it = watched_.find(id);
      // This covers an empty-queue 0 and a watch forgotten since its event arrived; the worker
      // simply waits again.
      if (it == watched_.end()) continue;
      reader = it->second.reader;
    }
    auto outcome = reader->OnReadable(scratch);
    // Not watched any more, so nothing else would ever end the reader.
    if (!after(id, outcome) && outcome != Reader::Outcome::ended) reader->Unwatched();
  }
}

// Pops the front id under mu_. It clears the wake-up once the queue empties, so workers are not
// woken for nothing.
std::uint64_t ReadLoop::takeQueued() {
  std::lock_guard lock(mu_);
  if (queued_.empty()) return 0;
  std::uint64_t id = queued_.front();
  queued_.pop_front();
  if (queued_.empty()) queue_.Clear();  // quiet again; a later push signals anew
  return id;
}

bool ReadLoop::after(std::uint64_t id, Reader::Outcome outcome) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return false;
  switch (outcome) {
    case Reader::Outcome::more:
      // Its descriptor stays disarmed, so only the queue brings it back: never two workers.
      queued_.push_back(id);
      // Only the push onto an empty queue signals. The wake-up stays signalled until takeQueued
      // empties the queue, so later pushes need not signal.
      if (queued_.size() == 1) queue_.Signal();
      return true;
    case Reader::Outcome::idle: {
      epoll_event ev{};
      ev.events = kReadEvents;
      ev.data.u64 = id;
      // Re-arms the one-shot registration. If that fails, control falls through and the watch is
      // forgotten just as for ended.
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &ev) == 0) return true;
      break;
    }
    case Reader::Outcome::ended:
      break;
  }
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
  return false;
}

void ReadLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.Signal();
  for (auto& w : workers_) w.join();
  std::unordered_map<std::uint64_t, Watched> left;
  {
    std::lock_guard lock(mu_);
    left.swap(watched_);
    // Queued ids are dropped with the watches; the readers behind them get Unwatched below.
    queued_.clear();
  }
  for (auto& [id, w] : left) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.fd, nullptr);
    // Unwatched is called after mu_ is released, on the swapped-out map.
    w.reader->Unwatched();
  }
}

}  // namespace velmor::coordinator
