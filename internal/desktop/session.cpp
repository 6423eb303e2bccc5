// The server session, in the order it runs: the secure session and the carrier, the login, the
// answer's checks and the allocation receipt, the adapter, going online, the peer transport and
// its fitting to the carrier, the two tasks, then the read loop. Every step that sets
// something up arranges its undoing in atEnd_, so the session comes down in reverse order and
// no task of it touches the engine afterwards.
#include "desktop/session.h"

#include <mutex>

#include "core/crypto.h"
#include "core/json.h"
#include "link/gre_conn.h"
#include "protocol/frame.h"
#include "tunnel/open_persistent.h"
#include "tunnel/readiness.h"

namespace velmor::desktop {
namespace {

core::Error fatalText(std::string_view text) { return core::Error::Fatal(std::string(text)); }

core::ByteView publicKeyOf(const Options& options) {
  return core::ByteView(options.PrivateKey).subspan(options.PrivateKey.size() - 32);
}

}  // namespace

core::Error ServerSession::run() {
  auto secure = secure::Session::New(options_.PrivateKey);
  if (!secure) return core::Error::Wrap("secure session", secure.error());
  secure_.emplace(std::move(*secure));
  if (auto err = connect()) return err;
  if (auto err = login()) return err;
  if (auto err = checkAnswer()) return err;
  if (auto err = engine_.saveAllocation(answer_.Allocation, options_))
    return core::Error::Mark(core::ErrorKind::fatal, err);
  engine_.acceptServerDirectory(answer_.Directory);
  if (auto err = openDevice()) return err;
  if (ctx_.Done()) return ctx_.Err();
  goOnline();
  sessionCtx_ = ctx_.WithCancel();
  startTransport();
  startTasks();
  return readLoop();
}

// Dials the carrier the protocol setting allows, arranges for the connection to close when the
// session ends or its lifetime runs out, and bounds the login by its deadline.
core::Error ServerSession::connect() {
  auto choice = readProtocolSetting(options_.Protocol);
  if (!choice) return choice.error();
  choice_ = *choice;
  auto connected = connectTransport(ctx_, pin_, options_, choice_);
  if (!connected) return connected.error();
  carrier_ = connected->carrier;
  wire_ = std::make_shared<protocol::Wire>(std::move(connected->conn));
  connCtx_ = ctx_.WithTimeout(kConnectionLifetime);
  closeOnEnd_ = connCtx_.OnCancel([wire = wire_] { wire->Close(); });
  atEnd_.Add([this] {
    closeOnEnd_.release();
    connCtx_.Cancel();
    wire_->Close();
  });
  (void)wire_->conn().SetDeadline(core::Clock::now() + kLoginTimeout);
  engine_.updateState([&](desktop::State& s) {
    s.Transport = std::string(connected->label());
    s.ServerAddress = options_.Address;
  });
  wire_->SetWriteTimeout(kWireWriteTimeout);
  return {};
}

// Sends the login request with the stored receipt, signs the server's challenge and reads the
// answer; a refusal at either step ends the session with the refusal's kind.
core::Error ServerSession::login() {
  auto receipt = engine_.loadAllocation(options_);
  if (!receipt) return core::Error::Mark(core::ErrorKind::fatal, receipt.error());
  protocol::ConnectRequest request;
  request.AllocationSupport = true;
  request.Allocation = *receipt;
  request.Secure = secure_->Hello();
  request.Key = options_.Key;
  request.Name = options_.Name;
  const auto publicKey = publicKeyOf(options_);
  request.PublicKey.assign(publicKey.begin(), publicKey.end());
  if (auto err = wire_->JSON(protocol::kFrameConnectRequest, request)) return err;

  auto challenge = wire_->ReadFrame();
  if (!challenge) return challenge.error();
  if (challenge->type == protocol::kFrameRefusal) return failure(challenge->payload);
  if (challenge->type != protocol::kFrameChallenge || challenge->payload.size() != kChallengeBytes)
    return fatalText(kErrBadChallenge);

  const core::Bytes message = core::concat({core::as_bytes(kLoginLabel), challenge->payload});
  auto signature = core::ed25519_sign(options_.PrivateKey, message);
  if (!signature) return signature.error();
  if (auto err = wire_->Send(protocol::kFrameChallengeSignature, *signature)) return err;

  auto accepted = wire_->ReadFrame();
  if (!accepted) return accepted.error();
  if (accepted->type == protocol::kFrameRefusal) return failure(accepted->payload);
  if (accepted->type != protocol::kFrameLoginAccepted ||
      core::json::Decode(core::as_text(accepted->payload), answer_))
    return fatalText(kErrNoAddress);
  return {};
}

// The answer must name this machine's key and carry the server's secure announcement.
core::Error ServerSession::checkAnswer() {
  if (answer_.ID != core::hex_encode(core::sha256(publicKeyOf(options_))))
    return fatalText(kErrWrongIdentifier);
  if (!answer_.Secure) return fatalText(kErrServerTooOld);
  return {};
}

// The adapter: the given device, one opened for the assigned address, or none.
core::Error ServerSession::openDevice() {
  if (options_.Device) {
    device_ = options_.Device;
  } else if (!options_.NoTunnel) {
    auto opened = options_.OpenDevice
                      ? options_.OpenDevice(ctx_, answer_.IP)
                      : [&]() -> core::Result<std::shared_ptr<tunnel::PacketDevice>> {
      auto d = tunnel::openPersistent(ctx_, answer_.IP);
      if (!d) return d.error();
      return std::shared_ptr<tunnel::PacketDevice>(std::move(*d));
    }();
    if (!opened) {
      if (core::is_readiness(opened.error()) || ctx_.Done()) return opened.error();
      return core::Error::Mark(core::ErrorKind::fatal, opened.error());
    }
    device_ = std::move(*opened);
  }
  if (device_) atEnd_.Add([device = device_] { device->Close(); });
  return {};
}

// Lifts the login deadline for the server's silence limit and shows the engine online, with
// the wire that actions go out on; both are undone when the session ends.
void ServerSession::goOnline() {
  (void)wire_->conn().SetDeadline({});
  (void)wire_->conn().SetReadDeadline(core::Clock::now() + kServerSilenceLimit);
  engine_.setWire(wire_, [&](desktop::State& s) {
    s.Self = answer_;
    s.Connected = true;
    s.Connections += 1;
    s.Status = std::string(kStatusOnline);
  });
  atEnd_.Add([this] { engine_.setWire(nullptr, [](desktop::State& s) { s.Connected = false; }); });
}

// The peer transport, fitted to the carrier and the proxy.
void ServerSession::startTransport() {
  auto t = peer::Transport::newTransport(
      *secure_, wire_, wire_->conn().RemoteAddress(),
      [this](std::span<const std::span<std::uint8_t>> packets) { return deliver(packets); },
      answer_);
  const bool gre = carrier_ == protocol::Carrier::gre;
  const bool tcpOnly = choice_.only == protocol::Carrier::tcp;
  const auto& proxy = options_.Proxy;
  if (tcpOnly || gre || (proxy.Enabled && !proxy.BypassLocal)) t->dropSocket();
  if (gre) {
    t->setLocalOnly(true);
    t->setGre(true);
    t->dropServerAddress();
    if (auto socket = link::listenGRE("0.0.0.0:0", true)) t->setSocket(std::move(*socket));
  }
  if (proxy.Enabled) {
    t->dropServerAddress();
    t->setLocalOnly(true);
  }
  t->setCatalog(engine_.catalog());
  if (device_) t->setDevice(device_, [this](std::uint64_t bytes) { engine_.countSent(bytes); });
  engine_.setTransport(t);
  transport_ = std::move(t);
  atEnd_.Add([this] { engine_.setTransport(nullptr); });
}

// The transport's task (which reads the adapter too) and the keepalive sender, stopped and
// waited for when the session ends.
void ServerSession::startTasks() {
  tasks_.Go([this] { transport_->run(sessionCtx_); });
  tasks_.Go([this] { keepaliveSender(); });
  atEnd_.Add([this] {
    sessionCtx_.Cancel();
    wire_->Close();
    tasks_.Wait();
  });
}

// Reads server frames until the connection breaks; the read deadline moves 90 s ahead after
// every frame. Frames are cut out of what each read brings and relayed packets are opened where
// they lie, so the packets of one read go to the adapter together instead of one write each.
core::Error ServerSession::readLoop() {
  for (;;) {
    auto n = wire_->Read(inbound_.Space());
    if (!n) {
      const bool insideFrame = inbound_.Pending() > 0 && n.error().is(core::ErrEOF());
      return insideFrame ? core::ErrUnexpectedEOF() : n.error();
    }
    inbound_.Filled(*n);
    auto handled = handleFrames();
    if (!handled) return handled.error();
    if (*handled) (void)wire_->conn().SetReadDeadline(core::Clock::now() + kServerSilenceLimit);
  }
}

core::Result<bool> ServerSession::handleFrames() {
  bool handled = false;
  while (auto frame = inbound_.Next()) {
    handled = true;
    if (frame->type == protocol::kFrameRelay) {  // ours: the transport opens it in place
      if (auto err = transport_->receive(frame->payload, std::nullopt, &relayed_)) return err;
      continue;
    }
    // Packets relayed before another frame reach the adapter before it is handled.
    if (auto err = deliverRelayed()) return err;
    if (auto err = handleFrame(frame->type, frame->payload)) return err;
  }
  if (auto err = deliverRelayed()) return err;  // they point into inbound_, which moves next
  return handled;
}

core::Error ServerSession::deliverRelayed() {
  if (relayed_.empty()) return {};
  core::Error err = transport_->deliver(relayed_);
  relayed_.clear();
  return err;
}

core::Error ServerSession::handleFrame(std::uint8_t type, std::span<std::uint8_t> payload) {
  switch (type) {
    case protocol::kFrameServerKeepalive:
      return {};
    case protocol::kFrameOverview:
      return handleOverview(payload);
    case protocol::kFrameMemberList:
      return handleMemberList(payload);
    case protocol::kFrameActionResult:
      return handleActionResult(payload);
    default:
      return fatalText(kErrUnknownMessage);
  }
}

core::Error ServerSession::handleOverview(core::ByteView payload) {
  protocol::Overview overview;
  if (core::json::Decode(core::as_text(payload), overview)) return fatalText(kErrBadNetworkList);
  engine_.acceptServerDirectory(overview.Directory);
  core::Error err;
  engine_.updateState([&](desktop::State& state) {
    state.Self = std::move(overview.Self);
    // A network already held keeps the member list it has; a new one starts with what came.
    for (auto& network : overview.Networks)
      for (const auto& held : state.Networks)
        if (held.ID == network.ID) network.Devices = held.Devices;
    state.Networks = std::move(overview.Networks);
    err = transport_->update(state.Networks);
  });
  return err;
}

core::Error ServerSession::handleMemberList(core::ByteView payload) {
  protocol::MemberList list;
  if (core::json::Decode(core::as_text(payload), list)) return fatalText(kErrBadMemberList);
  core::Error err;
  engine_.updateState([&](desktop::State& state) {
    for (auto& network : state.Networks) {
      if (network.ID != list.NetworkID) continue;
      if (list.Append)
        network.Devices.insert(network.Devices.end(), list.Devices.begin(), list.Devices.end());
      else
        network.Devices = std::move(list.Devices);
      err = transport_->update(state.Networks);
      return;
    }
  });
  return err;
}

core::Error ServerSession::handleActionResult(core::ByteView payload) {
  protocol::ActionResult result;
  if (core::json::Decode(core::as_text(payload), result)) return fatalText(kErrBadActionResult);
  engine_.updateState([&](desktop::State& s) {
    s.NoticeID += 1;
    s.Notice =
        result.Error.empty() ? result.Message : std::string(kStatusErrorPrefix) + result.Error;
  });
  return {};
}

// A task: frame 6 every 20 s; a failed send ends the session.
void ServerSession::keepaliveSender() {
  while (sessionCtx_.SleepFor(kKeepaliveInterval)) {
    if (wire_->Send(protocol::kFrameKeepalive, {})) {
      closeConnection();
      return;
    }
  }
}

core::Error ServerSession::deliver(std::span<const std::span<std::uint8_t>> packets) {
  if (device_) {
    if (auto err = device_->WritePackets(packets)) return err;
  }
  std::uint64_t bytes = 0;
  for (const auto& p : packets) bytes += p.size();
  engine_.countReceived(bytes);
  return {};
}

void ServerSession::closeConnection() { (void)wire_->Close(); }

}  // namespace velmor::desktop
