#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmor::core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // The callback finish is running now (0: none) and on which thread, so that releasing it
  // waits for its end: its owner may destroy what it touches right after the release.
  std::uint64_t running = 0;
  std::thread::id runner;

  void finish(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock lock(mu);
      if (done) return;
      done = true;
      err = why;
      kids.swap(children);
      cv.notify_all();
      // One at a time, each out of the map before it runs: a release either removes it before
      // it starts or waits until it has ended.
      while (!callbacks.empty()) {
        auto node = callbacks.extract(callbacks.begin());
        running = node.key();
        runner = std::this_thread::get_id();
        lock.unlock();
        node.mapped()();
        lock.lock();
        running = 0;
        cv.notify_all();
      }
    }
    for (auto& k : kids)
      if (auto child = k.lock()) child->finish(why);
  }

  // Forgets callback id; when it is running on another thread, waits until it has returned.
  void release(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (runner == std::this_thread::get_id()) return;  // released from inside itself
    cv.wait(lock, [&] { return running != id; });
  }
};

namespace {

// One process-wide thread fires context deadlines; it holds only weak references, so a
// context that is dropped before its deadline costs nothing when the time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }

  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->finish(ErrContextDeadline());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
};

}  // namespace

Context::Context() = default;

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  if (!s_) return Context(child);
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    if (!s_->done) {
      auto& kids = s_->children;
      if (kids.size() >= 16 && kids.size() == kids.capacity())
        kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                   kids.end());
      kids.push_back(child);
      return Context(child);
    }
  }
  child->finish(s_->err);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  {
    std::lock_guard lock(c.s_->mu);
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;
    c.s_->deadline = deadline;
  }
  if (Clock::now() >= deadline)
    c.s_->finish(ErrContextDeadline());
  else
    DeadlineTimer::instance().add(deadline, c.s_);
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (s_) s_->finish(ErrCancelled());
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Context::Callback Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return {};
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return Callback(s_, id);
    }
  }
  fn();
  return {};
}

bool Context::SleepFor(Clock::duration d) const { return SleepUntil(Clock::now() + d); }

bool Context::SleepUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return true;
  }
  std::unique_lock lock(s_->mu);
  return !s_->cv.wait_until(lock, t, [&] { return s_->done; });
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

Context::Callback::Callback(Callback&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Callback::~Callback() { release(); }

void Context::Callback::release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->release(id_);
  id_ = 0;
  state_.reset();
}

}  // namespace velmor::core
