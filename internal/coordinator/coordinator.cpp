/*
 * Turns accepted streams into sessions served by a shared read loop, and runs one ticker thread.
 * Accept hands each session to the loop and keeps it in live_. Datagram asks the hub which device
 * a discovery packet came from and queues that device. The ticker pushes member lists and
 * endpoints for queued devices and ticks every live session about once a second. Stop ends the
 * ticker, closes the sessions and stops the loop, in that order.
 */
#include "coordinator/coordinator.h"

#include <algorithm>

namespace velmor::coordinator {

namespace {

// How often deadlines are checked: login steps and silence are closed this late at most.
constexpr auto kTickInterval = std::chrono::seconds(1);

std::size_t worker_count(std::size_t configured) {
  if (configured > 0) return configured;
  // Example: left at 0 on two processors gives max(4, 4) = 4 workers, and on eight processors 16;
  // if hardware_concurrency reports 0 the result is still 4.
  return std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
}

}  // namespace

Coordinator::Coordinator(CoordinatorSettings settings, std::unique_ptr<Store> store)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      hub_(*store_),
      directory_(settings_.session.directory),
      receipts_(settings_.receipt_key, settings_.session.deployment_key),
      login_attempts_(settings_.logins_per_minute_per_source),
      loop_(ReadLoop::Start(worker_count(settings_.read_workers))) {
  ticker_ = std::thread([this] { tick(); });
}

Coordinator::~Coordinator() { Stop(); }

void Coordinator::Accept(std::unique_ptr<core::Conn> conn, std::string source_ip) {
  SessionShared shared{settings_.session, *store_,   hub_,          receipts_,
                       login_attempts_,   sessions_, settings_.log, &directory_};
  auto session = std::make_shared<ServerSession>(shared, std::move(conn), std::move(source_ip));
  {
    std::lock_guard lock(mu_);
    // Watch returns an empty error on success, and a session joins live_ only once the loop
    // watches it. When the coordinator is stopping, the loop failed to start or the watch is
    // refused, the session gets Unwatched instead, outside mu_.
    if (!stopping_ && loop_ && !(*loop_)->Watch(session->ReadinessFd(), session)) {
      live_.push_back(std::move(session));
      return;
    }
  }
  session->Unwatched();
}

void Coordinator::Datagram(core::ByteView data, const std::string& source) {
  auto device = hub_.Discovered(data, source);
  if (!device) return;
  {
    std::lock_guard lock(mu_);
    // A set, so a device rediscovered many times before the ticker runs is pushed only once.
    endpoint_changed_.insert(*device);
  }
  wake_.notify_all();
}

void Coordinator::tick() {
  std::unique_lock lock(mu_);
  auto next_tick = core::Clock::now() + kTickInterval;
  while (!stopping_) {
    // Wakes at the next deadline or as soon as an endpoint is queued. The queue is swapped out, so
    // pushes run without mu_ while new discoveries keep arriving.
    wake_.wait_until(lock, next_tick, [this] { return stopping_ || !endpoint_changed_.empty(); });
    if (stopping_) break;
    std::set<std::string> due;
    due.swap(endpoint_changed_);
    lock.unlock();
    for (const auto& device : due) {
      (void)hub_.PushMembersOf(device);
      hub_.PublishEndpoint(device);
    }
    // Wakeups for endpoints between deadlines do not tick sessions; sessions tick only once
    // next_tick has passed.
    if (core::Clock::now() >= next_tick) {
      tickSessions();
      next_tick = core::Clock::now() + kTickInterval;
    }
    lock.lock();
  }
}

void Coordinator::tickSessions() {
  std::vector<std::shared_ptr<ServerSession>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(live_, [](const auto& s) { return s->Ended(); });
    live = live_;
  }
  // A stalled session fails its keepalive write (bounded by the write timeout) and closes.
  auto now = core::Clock::now();
  for (auto& s : live) s->Tick(now);
}

void Coordinator::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // The ticker is joined before sessions are closed, so no Tick runs against a session being
  // closed here.
  if (ticker_.joinable()) ticker_.join();
  std::vector<std::shared_ptr<ServerSession>> live;
  {
    std::lock_guard lock(mu_);
    live.swap(live_);
  }
  for (auto& s : live) s->Close();
  // Sessions end on the workers as their closed connections read; the rest end here.
  if (loop_) (*loop_)->Stop();
}

}  // namespace velmor::coordinator
