/*
 * Runs every QUIC connection of one packet socket on a single loop thread, which alone touches the
 * connection table, the ID map and the timer set. Other threads reach that state in two ways:
 * `call` queues a task and waits for it, and a stream's `wake` callback marks its handle dirty.
 * Both go under `mu_` and then signal `wake_`. Each pass runs the queued tasks, flushes and reaps
 * every touched handle, polls the socket and the wake descriptor until the next timer, routes what
 * arrived and fires due timers. `Stop` ends the loop; after that, queued and late work runs on the
 * caller.
 */
#include "link/quic_endpoint.h"

#include <algorithm>
#include <cerrno>

#include "core/socket_api.h"

namespace velmor::link {
namespace {

constexpr std::size_t kReceiveBufferBytes = 65536;
// A client's first datagram is padded to at least this size; anything shorter cannot open a
// connection.
constexpr std::size_t kMinInitialDatagram = 1200;
// Longest wait of the loop when no timer is due, so that a stop request is never missed long.
constexpr auto kMaxLoopWait = std::chrono::milliseconds(1000);

}  // namespace

QuicEndpoint::QuicEndpoint(std::unique_ptr<PacketConn> socket)
    : socket_(std::move(socket)), rx_buf_(kReceiveBufferBytes) {
  // Without one the loop still runs its tasks within a second.
  if (auto wake = core::Wake::Create()) wake_ = std::move(*wake);
}

QuicEndpoint::~QuicEndpoint() { Stop(); }

std::shared_ptr<QuicEndpoint> QuicEndpoint::Client(std::unique_ptr<PacketConn> socket,
                                                   std::unique_ptr<QuicConnection> conn) {
  // The loop thread has not started yet, so the stream hook and the table can be set without
  // `mu_`.
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint(std::move(socket)));
  conn->stream()->wake = ep->waker(kClientHandle);
  ep->conns_[kClientHandle] = Entry{std::move(conn), {}, std::nullopt};
  // Marked touched so the first pass flushes the client's first packets and files its first timer.
  ep->touched_.insert(kClientHandle);
  ep->start();
  return ep;
}

std::shared_ptr<QuicEndpoint> QuicEndpoint::Server(std::unique_ptr<PacketConn> socket,
                                                   TlsConfig config, AcceptFn on_accept,
                                                   ForeignFn on_foreign) {
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint(std::move(socket)));
  // All server fields are set before `start`, so the loop thread reads them without a lock.
  ep->server_ = true;
  ep->server_config_ = std::move(config);
  ep->on_accept_ = std::move(on_accept);
  ep->on_foreign_ = std::move(on_foreign);
  ep->start();
  return ep;
}

void QuicEndpoint::start() {
  thread_ = std::thread([this] { loop(); });
}

std::function<void()> QuicEndpoint::waker(std::uint64_t handle) {
  // Holds only a weak pointer, so a stream that outlives the endpoint wakes nothing.
  std::weak_ptr<QuicEndpoint> weak = weak_from_this();
  return [weak, handle] {
    if (auto ep = weak.lock()) ep->markDirty(handle);
  };
}

void QuicEndpoint::wake() { wake_.Signal(); }

void QuicEndpoint::markDirty(std::uint64_t handle) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    dirty_.insert(handle);
  }
  wake();
}

void QuicEndpoint::call(const std::function<void()>& fn) {
  // Running inline on the loop thread avoids waiting on a task that only this thread could run.
  if (std::this_thread::get_id() == thread_.get_id()) return fn();
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      // The task captures the caller's locals by reference; this holds only because the caller
      // blocks below until `done` is set. A task queued after `stopping_` but before `stopped_`
      // still runs, in the drain after the loop breaks.
      tasks_.push_back([&] {
        fn();
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_all();
      });
    } else {
      done = true;
    }
  }
  if (done) {
    fn();  // the loop has ended: nothing else touches the connections any more
    return;
  }
  wake();
  std::unique_lock l(done_mu);
  done_cv.wait(l, [&] { return done; });
}

void QuicEndpoint::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  std::lock_guard lock(join_mu_);
  // The thread-id check covers a `Stop` reached from a callback on the loop thread, which cannot
  // join itself.
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void QuicEndpoint::CloseConnection(std::uint64_t handle) {
  call([this, handle] {
    auto it = conns_.find(handle);
    if (it == conns_.end()) return;
    it->second.conn->CloseApplication([this](core::ByteView d, const UdpAddr& to) { send(d, to); });
    // Touched so this pass flushes it and reaps it once it reports `Finished`.
    touched_.insert(handle);
  });
}

std::size_t QuicEndpoint::ConnectionCount() {
  std::size_t n = 0;
  call([&] { n = conns_.size(); });
  return n;
}

void QuicEndpoint::send(core::ByteView datagram, const UdpAddr& to) {
  // Datagrams may be lost anyway; QUIC recovers from a failed send like from a lost one.
  [[maybe_unused]] auto n = socket_->WriteTo(datagram, to);
}

// The loop task: one per endpoint. It alone touches the connections.
void QuicEndpoint::loop() {
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      tasks.swap(tasks_);
      touched_.insert(dirty_.begin(), dirty_.end());
      dirty_.clear();
    }
    // Tasks run before the flushes so that anything they change goes out in the same pass.
    for (auto& t : tasks) t();
    // Iterates over a copy because `on_accept_`, called from `flush`, may call `CloseConnection`,
    // which runs inline here and inserts into `touched_`.
    for (auto h : std::vector<std::uint64_t>(touched_.begin(), touched_.end())) {
      flush(h);
      reap(h);
    }
    touched_.clear();

    auto now = core::Clock::now();
    auto until = std::min(nextExpiry(), now + kMaxLoopWait);
    // Rounded up so a timer is never woken early; for example, 2.3 ms ahead gives 3 ms. A past
    // expiry gives a negative count, which is clamped to 0 below.
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {core::PollFd(socket_->PollFd(), POLLIN), core::PollFd(wake_.fd(), POLLIN)};
    int rc = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait_ms, 0)));
    // An interrupted poll just starts another pass; any other poll error ends the loop.
    if (rc < 0 && errno != EINTR) break;
    if (fds[1].revents) wake_.Clear();
    if (fds[0].revents) receiveAll();
    handleExpired(core::Clock::now());
  }
  // Ended: fail what is left so that no reader waits for ever, and run late tasks here.
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
  for (auto& [h, e] : conns_) {
    // Failing under the stream's lock wakes readers waiting on the stream state.
    std::lock_guard lock(e.conn->stream()->mu);
    e.conn->stream()->Fail(core::ErrClosed());
  }
}

void QuicEndpoint::receiveAll() {
  // Bounded, so that timers and sends are not starved under a flood.
  for (int i = 0; i < 256; ++i) {
    UdpAddr from;
    auto got = socket_->TryReadFrom(rx_buf_, from);
    // An empty result (a read error) or zero bytes (nothing pending) ends the drain.
    if (!got || !*got) return;
    route({rx_buf_.data(), **got}, from);
  }
}

void QuicEndpoint::route(core::ByteView packet, const UdpAddr& from) {
  if (!server_) {
    auto it = conns_.find(kClientHandle);
    if (it == conns_.end()) return;
    it->second.conn->Receive(packet, from);
    touched_.insert(kClientHandle);
    return;
  }
  auto id = QuicConnection::DestinationId(packet);
  auto known = id ? ids_.find(*id) : ids_.end();
  if (known == ids_.end()) {
    // A datagram with no readable ID, or one that cannot open a connection, goes to `on_foreign_`.
    if ((!id || !acceptNew(packet, from)) && on_foreign_) on_foreign_(packet, from);
    return;
  }
  auto it = conns_.find(known->second);
  // A known ID can map to a handle that is not in `conns_`; such a datagram is dropped.
  if (it == conns_.end()) return;
  it->second.conn->Receive(packet, from);
  touched_.insert(known->second);
}

bool QuicEndpoint::acceptNew(core::ByteView packet, const UdpAddr& from) {
  if (packet.size() < kMinInitialDatagram || conns_.size() >= kMaxServerConnections) return false;
  // Handles start at `kClientHandle + 1`, so server handles never reuse the client's.
  std::uint64_t handle = next_handle_++;
  auto hook = [this, handle](const std::string& id, bool added) {
    if (added) {
      ids_[id] = handle;
      // The hook can fire inside `Accept`, before the connection is stored. `conns_[handle]` then
      // creates an entry with a null `conn`, which `flush` and `handleExpired` skip.
      conns_[handle].ids.push_back(id);
    } else {
      ids_.erase(id);
    }
  };
  auto conn = QuicConnection::Accept(server_config_, packet, socket_->LocalAddr(), from, hook);
  if (!conn) {
    for (auto& id : conns_[handle].ids) ids_.erase(id);
    conns_.erase(handle);
    return false;
  }
  (*conn)->stream()->wake = waker(handle);
  conns_[handle].conn = std::move(*conn);
  conns_[handle].conn->Receive(packet, from);
  touched_.insert(handle);
  return true;
}

void QuicEndpoint::flush(std::uint64_t handle) {
  auto it = conns_.find(handle);
  if (it == conns_.end() || !it->second.conn) return;
  auto& conn = *it->second.conn;
  conn.Flush([this](core::ByteView d, const UdpAddr& to) { send(d, to); });
  auto& timer = it->second.timer;
  // The old pair is erased by its stored time, because each flush may change the expiry.
  if (timer) timers_.erase({*timer, handle});
  timer = conn.Expiry();
  timers_.insert({*timer, handle});
  if (server_ && conn.TakeAccepted() && on_accept_) {
    std::weak_ptr<QuicEndpoint> weak = weak_from_this();
    auto close = [weak, handle] {
      if (auto ep = weak.lock()) ep->CloseConnection(handle);
    };
    on_accept_(
        std::make_unique<StreamConn>(conn.stream(), close, nullptr, conn.local(), conn.remote()));
  }
}

// A finished client connection stays: its owner still reads the failure from it.
void QuicEndpoint::reap(std::uint64_t handle) {
  if (!server_) return;
  auto it = conns_.find(handle);
  if (it == conns_.end() || (it->second.conn && !it->second.conn->Finished())) return;
  for (auto& id : it->second.ids) {
    auto f = ids_.find(id);
    // Only IDs that still map to this handle are erased. An ID that the hook already removed stays
    // in the entry's list and is skipped here.
    if (f != ids_.end() && f->second == it->first) ids_.erase(f);
  }
  if (it->second.timer) timers_.erase({*it->second.timer, handle});
  conns_.erase(it);
}

void QuicEndpoint::handleExpired(core::Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto [when, handle] = *timers_.begin();
    timers_.erase(timers_.begin());
    auto it = conns_.find(handle);
    if (it == conns_.end() || !it->second.conn) continue;
    // Cleared because the pair has left `timers_`. Marking the handle touched lets the next pass
    // flush it and file a fresh expiry.
    it->second.timer.reset();
    it->second.conn->HandleExpiry();
    touched_.insert(handle);
  }
}

core::Clock::time_point QuicEndpoint::nextExpiry() const {
  return timers_.empty() ? core::Clock::time_point::max() : timers_.begin()->first;
}

}  // namespace velmor::link
