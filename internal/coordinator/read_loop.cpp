/*
 * Runs worker threads that share one epoll set. Each watched descriptor is registered one-shot
 * under a numeric id that maps to its reader; the worker that receives the event calls OnReadable,
 * then re-arms the watch or drops it. An eventfd registered under id 0 is the stop signal: Stop
 * writes to it, joins every worker, and then tells each remaining reader it is unwatched. mu_
 * guards stopped_, next_id_ and watched_, and readers are always called without it held.
 */
#include "coordinator/read_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::coordinator {
namespace {

// EPOLLONESHOT disarms the descriptor after one event, so only one worker at a time runs a given
// reader until rearm enables the descriptor again.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

core::Result<std::unique_ptr<ReadLoop>> ReadLoop::Start(std::size_t workers) {
  std::unique_ptr<ReadLoop> loop(new ReadLoop());
  loop->epoll_ = core::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!loop->epoll_.valid()) return core::Error::System("epoll_create1", errno);
  loop->stop_ = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->stop_.valid()) return core::Error::System("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered and never read: wakes every worker
  ev.data.u64 = 0;
  if (::epoll_ctl(loop->epoll_.get(), EPOLL_CTL_ADD, loop->stop_.get(), &ev) != 0)
    return core::Error::System("epoll_ctl", errno);
  // A request for zero workers still starts one, since otherwise no thread would ever serve
  // events.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
    loop->workers_.emplace_back([l = loop.get()] { l->work(); });
  return loop;
}

ReadLoop::~ReadLoop() { Stop(); }

core::Error ReadLoop::Watch(int fd, std::shared_ptr<Reader> reader) {
  if (fd < 0) return core::Error::New("read loop: the connection has no readiness descriptor");
  std::lock_guard lock(mu_);
  if (stopped_) return core::Error::New("read loop: stopped");
  // next_id_ starts above the stop id 0, so a connection's event is never mistaken for the stop
  // signal.
  std::uint64_t id = next_id_++;
  watched_.emplace(id, Watched{fd, std::move(reader)});
  epoll_event ev{};
  ev.events = kReadEvents;
  ev.data.u64 = id;
  // The map entry goes in before registration so that an event arriving at once finds its reader.
  // On failure the entry is removed again, with errno copied first so the reported code is the one
  // from epoll_ctl.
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
    // The wait takes one event per call, so each wake-up hands exactly one descriptor to this
    // worker.
    int n = ::epoll_wait(epoll_.get(), &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop eventfd is never read, so once written it stays readable and every worker in turn
    // sees id 0 and returns.
    if (n < 0 || ev.data.u64 == 0) return;
    if (n == 0) continue;
    std::shared_ptr<Reader> reader;
    {
      std::lock_guard lock(mu_);
      auto it = watched_.find(ev.data.u64);
      // The watch may have been dropped by Stop or by a failed rearm after the event was queued;
      // the event is then ignored.
      if (it == watched_.end()) continue;
      reader = it->second.reader;
    }
    // OnReadable runs outside mu_, so other workers and Watch can proceed meanwhile.
    bool keep = reader->OnReadable(scratch);
    // Not watched any more, so nothing else would ever end the reader.
    if (!rearm(ev.data.u64, keep) && keep) reader->Unwatched();
  }
}

// With keep set, re-arms the one-shot registration under the same id and returns true. Otherwise,
// or when the modify fails, it removes the descriptor from the set and forgets it, returning
// false. It also returns false when the id is already gone.
bool ReadLoop::rearm(std::uint64_t id, bool keep) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return false;
  if (keep) {
    epoll_event ev{};
    ev.events = kReadEvents;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &ev) == 0) return true;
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
  std::uint64_t one = 1;
  // The result is ignored; a counter of 1 is enough to make the eventfd readable.
  [[maybe_unused]] auto rc = ::write(stop_.get(), &one, sizeof one);
  // Joining before taking watched_ ensures no worker is still inside OnReadable when Unwatched is
  // called on the readers that are left.
  for (auto& w : workers_) w.join();
  std::unordered_map<std::uint64_t, Watched> left;
  {
    std::lock_guard lock(mu_);
    left.swap(watched_);
  }
  for (auto& [id, w] : left) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.fd, nullptr);
    // Unwatched runs on the swapped-out copy with mu_ not held.
    w.reader->Unwatched();
  }
}

}  // namespace velmor::coordinator
