/*
 * Checks Session creation and Session::Peer. New takes a 64-byte machine key and announces a Hello
 * with a fresh 32-byte ephemeral key signed by that machine key, so two sessions of one key share
 * an ID but not an ephemeral. Peer refuses the session's own ID and any hello that does not verify
 * for the given ID. It reports an x25519 key-agreement failure apart from the invalid-peer-key
 * error.
 */
#include "secure/session.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "fixtures.h"
#include "secure/errors.h"

namespace velmor::secure {
namespace {

using testing::MachineKey;
using testing::NewSession;

TEST(SessionNew, AnnouncesASignedFreshKey) {
  auto key = MachineKey();
  auto a = NewSession(key), b = NewSession(key);
  EXPECT_EQ(a.Hello().Public, core::Bytes(key.begin() + 32, key.end()));
  EXPECT_EQ(a.Hello().Ephemeral.size(), 32u);
  EXPECT_EQ(a.Hello().Signature.size(), 64u);
  EXPECT_TRUE(a.Hello().Verify(a.ID()));
  // Every server session brings its own key-agreement key.
  EXPECT_NE(a.Hello().Ephemeral, b.Hello().Ephemeral);
  EXPECT_EQ(a.ID(), b.ID());
}

TEST(SessionNew, RefusesAKeyOfTheWrongForm) {
  auto key = MachineKey();
  // Only the first 32 bytes of the machine key are passed, and New refuses them.
  EXPECT_FALSE(Session::New(core::ByteView(key).first(32)));
  // A 31-byte ephemeral is refused even with a valid machine key.
  EXPECT_FALSE(Session::NewWithEphemeral(key, core::Bytes(31, 1)));
}

TEST(SessionPeer, RefusesItsOwnIdentity) {
  auto s = NewSession(MachineKey());
  auto ch = s.Peer(s.ID(), s.Hello());
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().is(ErrInvalidPeerKey()));
  EXPECT_EQ(ch.error().text(), "invalid signed peer key");
}

TEST(SessionPeer, RefusesAnotherSessionOfTheSameMachine) {
  auto key = MachineKey();
  auto a = NewSession(key), b = NewSession(key);
  // b has a's machine key and so a's ID, and Peer refuses it just as it refuses its own.
  EXPECT_TRUE(a.Peer(b.ID(), b.Hello()).error().is(ErrInvalidPeerKey()));
}

TEST(SessionPeer, RefusesAHelloThatDoesNotVerifyForTheId) {
  auto a = NewSession(MachineKey()), b = NewSession(MachineKey()), c = NewSession(MachineKey());
  // b's genuine hello fails against c's ID, since the ID comes from the hello's public key.
  auto wrong_id = a.Peer(c.ID(), b.Hello());
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(wrong_id.error().text(), "invalid signed peer key");
  Hello forged = b.Hello();
  // Swapping in c's ephemeral breaks b's signature over SignedMessage(ephemeral).
  forged.Ephemeral = c.Hello().Ephemeral;
  EXPECT_TRUE(a.Peer(b.ID(), forged).error().is(ErrInvalidPeerKey()));
}

TEST(SessionPeer, ReportsTheKeyAgreementErrorForALowOrderKey) {
  auto a = NewSession(MachineKey());
  auto key = MachineKey();
  // Properly signed, so only the key agreement can refuse these points.
  for (core::Bytes point :
       {core::Bytes(32, 0), core::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    auto sig = core::ed25519_sign(key, SignedMessage(point));
    ASSERT_TRUE(sig);
    Hello h{core::Bytes(key.begin() + 32, key.end()), point, *sig};
    ASSERT_TRUE(h.Verify(h.ID()));
    auto ch = a.Peer(h.ID(), h);
    ASSERT_FALSE(ch);
    // The error is not ErrInvalidPeerKey, so a refused key-agreement point is told apart from a
    // bad signature, and its text names x25519.
    EXPECT_FALSE(ch.error().is(ErrInvalidPeerKey())) << ch.error().text();
    EXPECT_NE(ch.error().text().find("x25519"), std::string::npos) << ch.error().text();
  }
}

}  // namespace
}  // namespace velmor::secure
