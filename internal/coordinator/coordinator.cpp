#include "coordinator/coordinator.h"

#include "protocol/frame.h"

namespace velmor::coordinator {

namespace {
constexpr auto kTickInterval = std::chrono::seconds(5);
}

Coordinator::Coordinator(CoordinatorSettings settings, std::unique_ptr<Store> store)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      hub_(*store_),
      receipts_(settings_.receipt_key, settings_.session.deployment_key),
      login_attempts_(settings_.logins_per_minute_per_source) {
  ticker_ = std::thread([this] { tick(); });
}

Coordinator::~Coordinator() { Stop(); }

void Coordinator::Accept(std::unique_ptr<core::Conn> conn, std::string source_ip) {
  SessionShared shared{settings_.session, *store_, hub_, receipts_, login_attempts_, sessions_};
  auto session = std::make_shared<ServerSession>(shared, std::move(conn), std::move(source_ip));
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  if (stopping_) {
    session->Close();
    return;
  }
  reap();
  tasks_.push_back({session, std::thread([session, done] {
                      (void)session->Run();
                      *done = true;
                    }),
                    done});
}

void Coordinator::Datagram(core::ByteView data, const std::string& source) {
  auto device = hub_.Discovered(data, source);
  if (!device) return;
  {
    std::lock_guard lock(mu_);
    endpoint_changed_.insert(*device);
  }
  wake_.notify_all();
}

void Coordinator::reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Coordinator::tick() {
  std::unique_lock lock(mu_);
  auto next_keepalive = core::Clock::now() + kTickInterval;
  while (!stopping_) {
    wake_.wait_until(lock, next_keepalive,
                     [this] { return stopping_ || !endpoint_changed_.empty(); });
    if (stopping_) break;
    if (!endpoint_changed_.empty()) {
      std::set<std::string> due;
      due.swap(endpoint_changed_);
      lock.unlock();
      for (const auto& device : due) (void)hub_.PushMembersOf(device);
      lock.lock();
      continue;
    }
    next_keepalive = core::Clock::now() + kTickInterval;
    reap();
    std::vector<std::shared_ptr<ServerSession>> live;
    for (auto& t : tasks_) live.push_back(t.session);
    lock.unlock();
    // Keepalives go to every logged-in session; a stalled one fails its write and closes.
    for (auto& s : live)
      if (!s->DeviceID().empty() && hub_.Find(s->DeviceID()).get() == s.get())
        (void)s->SendKeepaliveIfIdle();
    lock.lock();
  }
}

void Coordinator::Stop() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && tasks_.empty() && !ticker_.joinable()) return;
    stopping_ = true;
    tasks.swap(tasks_);
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  for (auto& t : tasks) t.session->Close();
  for (auto& t : tasks) t.thread.join();
}

}  // namespace velmor::coordinator
