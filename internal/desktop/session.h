// One server session: dial, log in with the machine key, take the address, open the adapter,
// start the peer transport and read server frames until the connection breaks. Its result tells
// the reconnect loop to retry (a plain error) or give up (a fatal one).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/cleanups.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "desktop/connect_transport.h"
#include "desktop/options.h"
#include "desktop/session_engine.h"
#include "peer/transport.h"
#include "protocol/frame_reader.h"
#include "protocol/records.h"
#include "protocol/wire.h"
#include "secure/session.h"
#include "tunnel/packet_device.h"

namespace velmor::desktop {

// The login and server-message texts.
inline constexpr std::string_view kErrBadChallenge = "Некорректная проверка устройства";
inline constexpr std::string_view kErrNoAddress = "Сервер не выдал адрес";
inline constexpr std::string_view kErrWrongIdentifier = "Сервер выдал неверный идентификатор";
inline constexpr std::string_view kErrServerTooOld =
    "Обновите сервер Velmor до версии 0.4 или новее";
inline constexpr std::string_view kErrBadNetworkList = "Некорректный список сетей";
inline constexpr std::string_view kErrBadMemberList = "Некорректный список компьютеров";
inline constexpr std::string_view kErrBadActionResult = "Некорректный ответ";
inline constexpr std::string_view kErrUnknownMessage = "Неизвестное сообщение сервера";

// The exact text the login signature covers, before the challenge bytes; the zero byte ends it.
inline constexpr std::string_view kLoginLabel{"Orvantis device authentication v2\0", 34};

inline constexpr auto kLoginTimeout = std::chrono::seconds(15);
inline constexpr auto kServerSilenceLimit = std::chrono::seconds(90);
inline constexpr auto kKeepaliveInterval = std::chrono::seconds(20);
inline constexpr auto kWireWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kConnectionLifetime = std::chrono::hours(24);
inline constexpr std::size_t kChallengeBytes = 32;

// The engine's reading of a refusal frame: a JSON string. The four "try later" answers are plain
// errors (the engine retries); any other text, or a payload that is not a JSON string, is fatal.
core::Error failure(core::ByteView payload);

// Runs in the connection task, one at a time. Takes the engine lock only for short state
// changes; the transport's update runs under it (engine lock, then transport lock).
class ServerSession {
 public:
  ServerSession(SessionEngine& engine, const core::Context& ctx, core::ByteView pin,
                const Options& options)
      : engine_(engine), ctx_(ctx), pin_(pin), options_(options) {}
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // The whole session; the arranged clean-up steps run in reverse order on every way out.
  core::Error run();

 private:
  core::Error connect();
  // Frames 20 to 23: request, challenge, signature, answer.
  core::Error login();
  core::Error checkAnswer();
  core::Error openDevice();
  void goOnline();
  void startTransport();
  void startTasks();
  // Reads frames until an error ends the session.
  core::Error readLoop();
  // Handles the whole frames inbound_ holds; true when there was one.
  core::Result<bool> handleFrames();
  core::Error handleFrame(std::uint8_t type, std::span<std::uint8_t> payload);
  core::Error deliverRelayed();
  core::Error handleOverview(core::ByteView payload);
  core::Error handleMemberList(core::ByteView payload);
  core::Error handleActionResult(core::ByteView payload);

  // Writes received packets to the adapter and counts them; the transport's deliver function.
  core::Error deliver(std::span<const std::span<std::uint8_t>> packets);
  // A task.
  void keepaliveSender();
  void closeConnection();

  SessionEngine& engine_;
  const core::Context ctx_;
  const core::ByteView pin_;
  const Options& options_;

  std::optional<secure::Session> secure_;
  CarrierChoice choice_;                                // the protocol setting, read
  protocol::Carrier carrier_ = protocol::Carrier::tcp;  // the one connected
  std::shared_ptr<protocol::Wire> wire_;
  protocol::DeviceInfo answer_;
  std::shared_ptr<tunnel::PacketDevice> device_;
  core::Context sessionCtx_;
  std::shared_ptr<peer::Transport> transport_;
  protocol::InPlaceFrameReader inbound_;          // the read loop's: what the last reads brought
  std::vector<std::span<std::uint8_t>> relayed_;  // opened packets in inbound_, not yet written
  core::TaskGroup tasks_;
  core::Context connCtx_;  // ends with the engine context, after 24 h, or with the session
  core::Context::Callback closeOnEnd_;
  // Declared last, so its steps run first on the way out, while everything above still exists.
  core::Cleanups atEnd_;
};

}  // namespace velmor::desktop
