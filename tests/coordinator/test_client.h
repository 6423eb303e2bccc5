// A minimal client for driving the server in tests: connects over loopback TCP, logs in with a
// machine key, and reads frames.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <optional>
#include <string>

#include "coordinator/coordinator.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/net.h"
#include "protocol/frame.h"
#include "protocol/records.h"
#include "protocol/wire.h"
#include "secure/session.h"

namespace velmor::coordinator::testing {

using namespace std::chrono_literals;

struct Login {
  // A fresh key for each Login; by default the bytes after its first 32 are sent as the public
  // key.
  core::Bytes key = core::ed25519_generate_key().value();
  std::string name = "pc";
  std::string deployment_key;
  std::optional<protocol::AllocationReceipt> receipt;
  // Tampering hooks for refusal tests.
  std::optional<core::Bytes> public_key;
  bool foreign_hello = false;
  bool bad_signature = false;
};

struct Client {
  std::unique_ptr<protocol::Wire> wire;
  std::string refusal;  // the text of frame 5, when refused
  protocol::DeviceInfo info;

  // Reads frames until one of the given type arrives; the others go to skipped.
  protocol::Frame Expect(std::uint8_t type, core::Clock::duration within = 5s,
                         const std::function<void(const protocol::Frame&)>& skipped = {}) {
    // One deadline for the whole call, not per frame, so skipped frames use up the same budget.
    auto until = core::Clock::now() + within;
    for (;;) {
      wire->conn().SetReadDeadline(until);
      auto f = wire->ReadFrame();
      if (!f) {
        // Records a test failure and returns an empty Frame instead of aborting, so callers go on
        // with default values.
        ADD_FAILURE() << "no frame " << int(type) << ": " << f.error().text();
        return {};
      }
      if (f->type == type) return std::move(*f);
      if (skipped) skipped(*f);
    }
  }

  template <class T>
  T ExpectJSON(std::uint8_t type, core::Clock::duration within = 5s) {
    auto f = Expect(type, within);
    T value{};
    // A falsy result means the payload decoded; otherwise value stays value-initialized.
    EXPECT_FALSE(core::json::Decode(core::as_text(f.payload), value));
    return value;
  }
};

// Logs in over a stream that is already connected.
inline Client ConnectOver(std::unique_ptr<core::Conn> conn, const Login& login) {
  Client c;
  c.wire = std::make_unique<protocol::Wire>(std::move(conn));
  // This deadline covers every read of the login exchange below.
  c.wire->conn().SetReadDeadline(core::Clock::now() + 10s);

  auto session = secure::Session::New(login.key).value();
  protocol::ConnectRequest req;
  req.AllocationSupport = true;
  req.Allocation = login.receipt;
  req.Secure = session.Hello();
  // A Hello from an unrelated key, so the secure handshake does not match the login key.
  if (login.foreign_hello)
    req.Secure = secure::Session::New(core::ed25519_generate_key().value()).value().Hello();
  req.Key = login.deployment_key;
  req.Name = login.name;
  req.PublicKey = login.public_key.value_or(core::Bytes(login.key.begin() + 32, login.key.end()));
  EXPECT_FALSE(c.wire->JSON(protocol::kFrameConnectRequest, req));

  auto challenge = c.wire->ReadFrame();
  // On a read failure the client comes back with neither refusal text nor device info, which tests
  // can check.
  if (!challenge) return c;
  if (challenge->type == protocol::kFrameRefusal) {
    EXPECT_FALSE(core::json::Decode(core::as_text(challenge->payload), c.refusal));
    return c;
  }
  EXPECT_EQ(challenge->type, protocol::kFrameChallenge);
  // The signed message is a fixed 34-byte label, including its trailing zero byte, followed by the
  // challenge payload.
  core::Bytes message =
      core::concat({core::as_bytes(std::string_view("Orvantis device authentication v2\0", 34)),
                    challenge->payload});
  auto sig = core::ed25519_sign(login.key, message).value();
  // Flipping one bit of the first byte is enough to make the signature invalid.
  if (login.bad_signature) sig[0] ^= 1;
  EXPECT_FALSE(c.wire->Send(protocol::kFrameChallengeSignature, sig));

  auto answer = c.wire->ReadFrame();
  if (!answer) return c;
  if (answer->type == protocol::kFrameRefusal) {
    EXPECT_FALSE(core::json::Decode(core::as_text(answer->payload), c.refusal));
    return c;
  }
  EXPECT_EQ(answer->type, protocol::kFrameLoginAccepted);
  EXPECT_FALSE(core::json::Decode(core::as_text(answer->payload), c.info));
  return c;
}

// Logs in over plain TCP (the carrier-independent tests).
inline Client Connect(const std::string& address, const Login& login) {
  auto conn = core::DialTcp(core::Context().WithTimeout(5s), address);
  EXPECT_TRUE(conn) << conn.error().text();
  // A failed dial returns a default Client whose wire is null.
  if (!conn) return {};
  return ConnectOver(std::move(*conn), login);
}

}  // namespace velmor::coordinator::testing
