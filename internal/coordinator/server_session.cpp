#include "coordinator/server_session.h"

#include "core/crypto.h"
#include "core/json.h"
#include "protocol/discovery.h"
#include "protocol/frame.h"

namespace velmor::coordinator {

using core::Clock;
using core::Error;
using protocol::Refusal;

namespace {

constexpr std::string_view kLoginLabel{"Orvantis device authentication v2\0", 34};
constexpr std::size_t kChallengeSize = 32;
constexpr std::size_t kMaxNameBytes = 64;
// What one turn of a read loop worker takes from a session before the others get theirs.
constexpr std::size_t kFairShareBytes = 256 * 1024;
// Frames a device does not read are kept up to this much; beyond it the device is taken as
// gone. Member lists of a large network fill a few hundred kilobytes.
constexpr std::size_t kMaxOutboxBytes = 4 * 1024 * 1024;
// The waiting frames go out in writes of at most this, each only when it fits.
constexpr std::size_t kOutboxWriteBytes = 64 * 1024;
constexpr std::size_t kMinOutboxWriteBytes = 512;
// Random addresses tried before the whole pool is read: servers that assign at the same time
// then rarely pick the same one, and a login reads a few rows instead of every device's.
constexpr int kAddressProbes = 8;

Clock::rep now_rep() { return Clock::now().time_since_epoch().count(); }

core::Bytes login_message(core::ByteView challenge) {
  return core::concat({core::as_bytes(kLoginLabel), challenge});
}

core::Result<std::string> free_address(Store::Tx& tx, const AddressPool& pool) {
  for (int i = 0; i < kAddressProbes; ++i) {
    auto candidate = pool.Random();
    if (!candidate) return candidate.error();
    if (!pool.Contains(*candidate)) continue;
    auto owner = tx.DeviceWithIP(*candidate);
    if (!owner) return owner.error();
    if (!*owner) return *candidate;
  }
  auto used = tx.UsedIPs();
  if (!used) return used.error();
  return pool.NextFree(*used);
}

}  // namespace

ServerSession::ServerSession(SessionShared shared, std::unique_ptr<core::Conn> conn,
                             std::string source_ip)
    : shared_(shared),
      wire_(std::move(conn)),
      source_ip_(std::move(source_ip)),
      step_deadline_(
          (Clock::now() + shared.settings.login_step_timeout).time_since_epoch().count()),
      last_heard_(now_rep()),
      last_sent_(now_rep()),
      actions_(shared.settings.actions_per_minute) {
  ++shared_.sessions;
  wire_.SetWriteTimeout(shared_.settings.write_timeout);
  // Reads never wait: a passed deadline makes Read return what is there, or fail at once.
  wire_.conn().SetReadDeadline(Clock::time_point(Clock::duration(1)));
}

Reader::Outcome ServerSession::OnReadable(std::span<std::uint8_t> scratch) {
  if (stage_ == Stage::ended) return Outcome::ended;
  if (stage_ == Stage::serving) FlushWaiting();
  auto on_frame = [this](std::uint8_t type, core::ByteView payload) {
    return onFrame(type, payload);
  };
  for (std::size_t taken = 0; taken < kFairShareBytes;) {
    auto n = wire_.conn().Read(scratch);
    if (!n && n.error().is(core::ErrDeadlineExceeded())) return Outcome::idle;
    Error failed = n ? frames_.Feed(scratch.first(*n), on_frame) : n.error();
    relayed_.Flush();
    if (failed) {
      end(failed);
      return Outcome::ended;
    }
    last_heard_ = now_rep();
    taken += *n;
  }
  return Outcome::more;
}

void ServerSession::Unwatched() {
  if (stage_ != Stage::ended) end(Error::New("server stopping"));
}

void ServerSession::end(const Error& why) {
  Stage was = stage_.exchange(Stage::ended);
  if (was == Stage::ended) return;
  --shared_.sessions;
  Close();
  const char* reason = close_reason_.load();
  std::string text = reason ? std::string(reason) : why.text();
  if (was != Stage::serving) {
    if (!refused_) log("login from " + source_ip_ + " ended: " + text);
    return;
  }
  log("device " + device_id_.substr(0, 16) + " offline: " + text);
  shared_.hub.Detach(*this);
  // The others see this device go offline (unless a newer session of it took over).
  if (!shared_.hub.Find(device_id_)) (void)shared_.hub.PushMembersOf(device_id_);
}

void ServerSession::Tick(Clock::time_point now) {
  auto since = [&](const std::atomic<Clock::rep>& t) {
    return now - Clock::time_point(Clock::duration(t.load()));
  };
  switch (stage_.load()) {
    case Stage::request:
    case Stage::signature:
      if (now.time_since_epoch().count() > step_deadline_) closeFor("login step timed out");
      return;
    case Stage::serving:
      if (since(last_heard_) > shared_.settings.silent_timeout) {
        closeFor("silent too long");
        return;
      }
      FlushWaiting();
      // A replaced session gets no keepalives; its device is served by the newer one.
      if (since(last_sent_) >= shared_.settings.keepalive_interval &&
          shared_.hub.Find(device_id_).get() == this)
        (void)Send(protocol::kFrameServerKeepalive, {});
      return;
    case Stage::ended:
      return;
  }
}

Error ServerSession::onFrame(std::uint8_t type, core::ByteView payload) {
  switch (stage_.load()) {
    case Stage::request:
      return onRequest(type, payload);
    case Stage::signature:
      return onSignature(type, payload);
    case Stage::serving:
      return onServing(type, payload);
    case Stage::ended:
      break;
  }
  return core::ErrClosed();
}

Error ServerSession::refuse(Refusal code) {
  const std::string text = protocol::RefusalText(code);
  refused_ = true;
  log("login from " + source_ip_ + " refused: " + text);
  std::string payload = core::json::Encode(text);
  (void)wire_.Send(protocol::kFrameRefusal, core::as_bytes(payload));
  return Error::New("refused: " + text);
}

Error ServerSession::onRequest(std::uint8_t type, core::ByteView payload) {
  const auto& settings = shared_.settings;
  if (type != protocol::kFrameConnectRequest) return refuse(Refusal::badDevice);
  if (shared_.sessions > settings.max_sessions) return refuse(Refusal::serverBusy);
  if (!shared_.login_attempts.Allow(source_ip_)) return refuse(Refusal::tooManyAttempts);

  auto& req = request_;
  if (core::json::Decode(core::as_text(payload), req)) return refuse(Refusal::badDevice);
  if (!core::constant_time_equal(core::as_bytes(req.Key), core::as_bytes(settings.deployment_key)))
    return refuse(Refusal::wrongBuild);
  if (req.Name.empty() || req.Name.size() > kMaxNameBytes ||
      req.PublicKey.size() != core::kEd25519PublicKeySize)
    return refuse(Refusal::badDevice);
  device_id_ = core::hex_encode(core::sha256(req.PublicKey));
  if (req.Secure.Public != req.PublicKey || !req.Secure.Verify(device_id_))
    return refuse(Refusal::badDevice);
  hello_ = req.Secure;

  auto challenge = core::random_bytes(kChallengeSize);
  if (!challenge) return challenge.error();
  challenge_ = std::move(*challenge);
  step_deadline_ = (Clock::now() + settings.login_step_timeout).time_since_epoch().count();
  stage_ = Stage::signature;
  return wire_.Send(protocol::kFrameChallenge, challenge_);
}

Error ServerSession::onSignature(std::uint8_t type, core::ByteView payload) {
  const auto& settings = shared_.settings;
  if (type != protocol::kFrameChallengeSignature ||
      !core::ed25519_verify(request_.PublicKey, login_message(challenge_), payload))
    return refuse(Refusal::badSignature);

  if (auto other = shared_.hub.Find(device_id_);
      other &&
      other->SilentSeconds() <= std::chrono::duration<double>(settings.duplicate_grace).count())
    return refuse(Refusal::deviceConnected);

  protocol::DeviceInfo info;
  protocol::AllocationReceipt receipt;
  auto ip = assignAddress(&receipt);
  if (!ip) {
    if (ip.error().is(ErrPoolExhausted())) return refuse(Refusal::noAddresses);
    (void)refuse(Refusal::serverBusy);
    return Error::Wrap("assign address", ip.error());
  }
  auto token = core::random_bytes(protocol::kDiscoveryTokenSize);
  if (!token) return token.error();
  auto standing = shared_.hub.StandingOf(device_id_);
  if (!standing) {
    (void)refuse(Refusal::serverBusy);
    return Error::Wrap("read networks", standing.error());
  }
  info.Allocation = receipt;
  info.Directory = shared_.directory ? shared_.directory->Get() : settings.directory;
  info.Secure = hello_;
  info.Discovery = *token;
  info.ID = device_id_;
  info.Name = request_.Name;
  info.IP = *ip;
  info.Online = true;
  request_ = {};
  challenge_ = {};
  if (auto e = wire_.JSON(protocol::kFrameLoginAccepted, info)) return e;
  // Only now may others send to this connection: the login answer must come first.
  stage_ = Stage::serving;
  // The name is the client's own text: written as a JSON string, no name can forge a log line.
  log("device " + device_id_.substr(0, 16) + " " + core::json::Encode(info.Name) + " online as " +
      info.IP + " from " + source_ip_);
  if (auto previous = shared_.hub.Attach(shared_from_this(), *token, std::move(*standing)))
    previous->Close();
  announceOnline();
  return {};
}

core::Result<std::string> ServerSession::assignAddress(protocol::AllocationReceipt* receipt) {
  const auto& req = request_;
  std::string ip;
  // Keyed is enough: the address is free when the unique index on devices.ip accepts it, and a
  // concurrent server's claim of the same one makes this run again and draw another.
  Error e = shared_.store.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    ip.clear();  // a run after a conflict starts from nothing
    auto known = tx.Device(device_id_);
    if (!known) return known.error();
    std::string previous = *known ? (*known)->ip : "";
    if (req.Allocation) {
      auto claimed = shared_.receipts.AddressOf(*req.Allocation, device_id_);
      if (claimed && shared_.settings.pool.Contains(*claimed)) {
        auto owner = tx.DeviceWithIP(*claimed);
        if (!owner) return owner.error();
        if (!*owner || **owner == device_id_) ip = *claimed;
      }
    }
    if (ip.empty()) {
      auto fresh = free_address(tx, shared_.settings.pool);
      if (!fresh && !fresh.error().is(ErrPoolExhausted())) return fresh.error();
      // With the pool full, a device that already holds an address keeps it.
      if (!fresh && previous.empty()) return fresh.error();
      ip = fresh ? *fresh : previous;
    }
    return tx.SaveDevice({device_id_, req.PublicKey, req.Name, ip});
  });
  if (e) return e;
  auto issued = shared_.receipts.Issue(device_id_, ip,
                                       std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  if (!issued) return issued.error();
  *receipt = std::move(*issued);
  return ip;
}

void ServerSession::announceOnline() {
  (void)shared_.hub.PushOverview(device_id_);
  (void)shared_.hub.PushMembersOf(device_id_);
}

Error ServerSession::onServing(std::uint8_t type, core::ByteView payload) {
  switch (type) {
    case protocol::kFrameAction:
      return handleAction(payload);
    case protocol::kFrameRelay:
      if (auto to = shared_.hub.RelayTarget(*this, payload)) relayed_.Add(to, payload);
      return {};
    default:
      // Keepalives only prove the device alive; nothing else is meaningful after login, and
      // ignoring it keeps older clients working.
      return {};
  }
}

Error ServerSession::handleAction(core::ByteView payload) {
  protocol::Action action;
  protocol::ActionResult result;
  if (core::json::Decode(core::as_text(payload), action)) {
    result.Error = protocol::RefusalText(Refusal::unknownOperation);
    return reply(result);
  }
  result.Seq = action.Seq;
  if (!actions_.Allow(device_id_)) {
    result.Error = protocol::RefusalText(Refusal::tooManyActions);
    return reply(result);
  }
  auto outcome = [&] {
    auto hold = shared_.hub.HoldMemberLists();
    auto applied = ApplyAction(shared_.store, shared_.settings.limits, device_id_, action);
    if (applied)
      for (const auto& device : applied->affected) (void)shared_.hub.Refresh(device);
    return applied;
  }();
  if (!outcome) {
    result.Error = protocol::RefusalText(Refusal::serverBusy);
    return reply(result);
  }
  if (auto e = reply(outcome->result)) return e;
  for (const auto& device : outcome->affected) (void)shared_.hub.PushOverview(device);
  for (const auto& network : outcome->member_networks) (void)shared_.hub.PushMembers(network);
  if (outcome->result.Error.empty()) {
    // The others derive the members they serve from the networks; the actor and its target
    // may no longer be in them.
    std::set<std::string> devices{device_id_};
    if (!action.TargetID.empty()) devices.insert(action.TargetID);
    shared_.hub.Changed(outcome->member_networks, devices);
  }
  return {};
}

Error ServerSession::reply(const protocol::ActionResult& result) {
  std::string text = core::json::Encode(result);
  return Send(protocol::kFrameActionResult, core::as_bytes(text));
}

Error ServerSession::Send(std::uint8_t type, core::ByteView payload) {
  if (payload.size() > protocol::kMaxFramePayload) return protocol::ErrFrameTooLarge();
  std::lock_guard lock(out_mu_);
  if (auto e = flushLocked()) return e;
  if (outbox_.empty() && HasRoomToWrite(protocol::kFrameHeaderSize + payload.size()))
    return afterSend(wire_.Send(type, payload));
  if (outbox_.size() + protocol::kFrameHeaderSize + payload.size() > kMaxOutboxBytes) {
    closeFor("not reading");
    return Error::New("device not reading: its queue of frames is full");
  }
  protocol::AppendFrame(outbox_, type, payload);
  return {};
}

Error ServerSession::SendEncoded(core::ByteView frames) {
  std::lock_guard lock(out_mu_);
  if (auto e = flushLocked()) return e;
  if (!outbox_.empty()) return {};  // relayed datagrams never queue behind waiting frames
  return afterSend(wire_.SendEncoded(frames));
}

Error ServerSession::flushLocked() {
  if (outbox_.empty()) return {};
  std::size_t done = 0;
  Error e;
  while (done < outbox_.size()) {
    // Smaller pieces while the room is small: a connection whose send buffer is still small
    // must not keep a large frame waiting for ever.
    std::size_t n = std::min(outbox_.size() - done, kOutboxWriteBytes);
    while (n > kMinOutboxWriteBytes && !HasRoomToWrite(n)) n /= 2;
    if (!HasRoomToWrite(n)) break;
    if ((e = afterSend(wire_.SendEncoded(core::ByteView(outbox_).subspan(done, n))))) break;
    done += n;
  }
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(done));
  if (outbox_.empty()) core::Bytes().swap(outbox_);
  return e;
}

void ServerSession::FlushWaiting() {
  std::lock_guard lock(out_mu_);
  (void)flushLocked();
}

Error ServerSession::afterSend(Error e) {
  if (e) {
    Close();
    return e;
  }
  last_sent_ = now_rep();
  return {};
}

void ServerSession::Close() { (void)wire_.Close(); }

void ServerSession::closeFor(const char* reason) {
  const char* none = nullptr;
  close_reason_.compare_exchange_strong(none, reason);
  Close();
}

void ServerSession::log(const std::string& line) const {
  if (shared_.log) shared_.log(line);
}

double ServerSession::SilentSeconds() const {
  return std::chrono::duration<double>(Clock::now() -
                                       Clock::time_point(Clock::duration(last_heard_.load())))
      .count();
}

}  // namespace velmor::coordinator
