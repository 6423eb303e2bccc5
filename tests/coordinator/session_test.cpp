#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"

namespace velmor::coordinator::testing {
namespace {

// Two logged-in devices that share one network, each with its overview read.
struct TwoInANetwork {
  Client a, b;
  std::string network;
};

TwoInANetwork join_two(const std::string& address, Login la, Login lb) {
  TwoInANetwork t;
  t.a = Connect(address, la);
  t.b = Connect(address, lb);
  EXPECT_FALSE(t.a.wire->JSON(protocol::kFrameAction,
                              protocol::Action{1, "create", "", "lan", "password1", ""}));
  auto created = t.a.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult);
  EXPECT_EQ(created.Error, "");
  EXPECT_FALSE(t.b.wire->JSON(protocol::kFrameAction,
                              protocol::Action{2, "join", "", "lan", "password1", ""}));
  auto joined = t.b.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult);
  EXPECT_EQ(joined.Seq, 2u);
  EXPECT_EQ(joined.Message, "Готово");
  auto overview = t.b.ExpectJSON<protocol::Overview>(protocol::kFrameOverview);
  EXPECT_EQ(overview.Networks.size(), 1u);
  if (!overview.Networks.empty()) t.network = overview.Networks[0].ID;
  return t;
}

core::Bytes raw_id(const std::string& hex) { return core::hex_decode(hex).value(); }

core::Bytes datagram(const std::string& from, const std::string& to, std::string_view body) {
  return core::concat({raw_id(from), raw_id(to), core::as_bytes(body)});
}

TEST_F(SessionTest, MembersSeeEachOtherOnlineWithAnnouncements) {
  auto& server = start();
  auto t = join_two(server.address(), login("a"), login("b"));
  // a learns of b through a member list that replaces what it held.
  for (;;) {
    auto list = t.a.ExpectJSON<protocol::MemberList>(protocol::kFrameMemberList);
    ASSERT_EQ(list.NetworkID, t.network);
    if (list.Devices.size() < 2) continue;
    EXPECT_FALSE(list.Append);
    EXPECT_EQ(list.Devices[0].Role, "owner");
    EXPECT_EQ(list.Devices[1].ID, t.b.info.ID);
    EXPECT_EQ(list.Devices[1].Role, "member");
    EXPECT_TRUE(list.Devices[1].Online);
    ASSERT_TRUE(list.Devices[1].Secure);
    EXPECT_TRUE(list.Devices[1].Secure->Verify(t.b.info.ID));
    break;
  }
  // b going away shows as offline to a.
  t.b.wire->Close();
  for (;;) {
    auto list = t.a.ExpectJSON<protocol::MemberList>(protocol::kFrameMemberList);
    if (list.Devices.size() == 2 && !list.Devices[1].Online) {
      EXPECT_FALSE(list.Devices[1].Secure);
      break;
    }
  }
}

// Two devices in one network and a third that joins it too.
struct ThreeInANetwork : TwoInANetwork {
  Client c;
};

ThreeInANetwork join_three(const std::string& address, Login la, Login lb, Login lc) {
  ThreeInANetwork t;
  static_cast<TwoInANetwork&>(t) = join_two(address, std::move(la), std::move(lb));
  t.c = Connect(address, lc);
  EXPECT_FALSE(t.c.wire->JSON(protocol::kFrameAction,
                              protocol::Action{1, "join", "", "lan", "password1", ""}));
  EXPECT_EQ(t.c.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult).Error, "");
  return t;
}

core::Bytes encoded_relay(const core::Bytes& payload) {
  core::Bytes f{protocol::kFrameRelay, static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST_F(SessionTest, RelayOnlyBetweenNetworkMembersAndOnlyFromTheTrueSender) {
  auto& server = start();
  auto t = join_two(server.address(), login("a"), login("b"));
  Client stranger = Connect(server.address(), login("stranger"));
  ASSERT_EQ(stranger.refusal, "");

  // Dropped: a forged sender, a receiver that shares no network, a runt.
  ASSERT_FALSE(t.a.wire->Send(protocol::kFrameRelay, datagram(t.b.info.ID, t.b.info.ID, "forged")));
  ASSERT_FALSE(
      t.a.wire->Send(protocol::kFrameRelay, datagram(t.a.info.ID, stranger.info.ID, "not yours")));
  ASSERT_FALSE(t.a.wire->Send(protocol::kFrameRelay, core::Bytes(10, 0)));
  // Relayed unchanged.
  core::Bytes good = datagram(t.a.info.ID, t.b.info.ID, "hello b");
  ASSERT_FALSE(t.a.wire->Send(protocol::kFrameRelay, good));
  auto relayed = t.b.Expect(protocol::kFrameRelay);
  EXPECT_EQ(relayed.payload, good) << "the first relayed frame is the genuine one";

  ASSERT_FALSE(stranger.wire->Send(protocol::kFrameRelay,
                                   datagram(stranger.info.ID, t.a.info.ID, "let me in")));
  ASSERT_FALSE(t.b.wire->Send(protocol::kFrameRelay, datagram(t.b.info.ID, t.a.info.ID, "back")));
  auto back = t.a.Expect(protocol::kFrameRelay);
  EXPECT_EQ(core::as_text(back.payload).substr(64), "back");
}

// The server gathers what one read brings per receiver and writes it in one go; frames must
// still arrive whole, in order, each at its own receiver, with dropped ones left out. A device
// may relay from the moment its join is answered.
TEST_F(SessionTest, RelayedBurstsArriveWholeAndInOrderAtEachReceiver) {
  auto& server = start();
  auto t = join_two(server.address(), login("a"), login("b"));
  Client c = Connect(server.address(), login("c"));
  ASSERT_FALSE(c.wire->JSON(protocol::kFrameAction,
                            protocol::Action{1, "join", "", "lan", "password1", ""}));
  ASSERT_EQ(c.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult).Error, "");
  core::Bytes first = datagram(c.info.ID, t.a.info.ID, "c is here");
  ASSERT_FALSE(c.wire->Send(protocol::kFrameRelay, first));
  EXPECT_EQ(t.a.Expect(protocol::kFrameRelay).payload, first);

  constexpr int kFrames = 120;
  std::vector<core::Bytes> to_b, to_c;
  core::Bytes burst;
  auto add = [&](const core::Bytes& payload) {
    auto f = encoded_relay(payload);
    burst.insert(burst.end(), f.begin(), f.end());
  };
  for (int i = 0; i < kFrames; ++i) {
    bool for_b = i % 3 != 2;  // uneven, so the receivers' batches fill at different times
    std::string body = std::to_string(i) + std::string(40 + (i * 97) % 1380, 'x');
    auto payload = datagram(t.a.info.ID, for_b ? t.b.info.ID : c.info.ID, body);
    (for_b ? to_b : to_c).push_back(payload);
    add(payload);
    if (i == kFrames / 2) add(datagram(t.b.info.ID, c.info.ID, "forged"));
  }
  ASSERT_FALSE(t.a.wire->SendEncoded(burst));
  for (auto [receiver, expected] : {std::pair{&t.b, &to_b}, std::pair{&c, &to_c}})
    for (std::size_t i = 0; i < expected->size(); ++i)
      ASSERT_EQ(receiver->Expect(protocol::kFrameRelay).payload, (*expected)[i]) << i;
}

// A receiver that stops reading must not stall its senders: relayed datagrams for it are
// dropped while its connection is full, the sender's own requests and its datagrams to others
// go on, and the stalled receiver keeps an intact stream and its session.
TEST_F(SessionTest, AStalledReceiverCostsItsOwnDatagramsOnly) {
  settings_.session.write_timeout = 120s;  // waiting on b would hold a's session this long
  auto& server = start();
  auto t = join_three(server.address(), login("a"), login("b"), login("c"));
  core::Bytes to_b = datagram(t.a.info.ID, t.b.info.ID, std::string(1422, 'b'));
  core::Bytes burst;
  for (int i = 0; i < 200; ++i) {
    auto f = encoded_relay(to_b);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  // Far more than the loopback socket buffers between the server and b hold.
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(t.a.wire->SendEncoded(burst));

  ASSERT_FALSE(t.a.wire->JSON(protocol::kFrameAction,
                              protocol::Action{9, "rename", t.network, "lan2", "", ""}));
  auto renamed = t.a.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult, 30s);
  EXPECT_EQ(renamed.Seq, 9u);
  EXPECT_EQ(renamed.Error, "");
  core::Bytes to_c = datagram(t.a.info.ID, t.c.info.ID, "still flowing");
  ASSERT_FALSE(t.a.wire->Send(protocol::kFrameRelay, to_c));
  EXPECT_EQ(t.c.Expect(protocol::kFrameRelay, 30s).payload, to_c);

  // b catches up: every frame it gets is whole, and its session still answers.
  ASSERT_FALSE(t.b.wire->JSON(protocol::kFrameAction,
                              protocol::Action{5, "rename", t.network, "lan3", "", ""}));
  int relayed = 0;
  for (;;) {
    auto f = t.b.Expect(protocol::kFrameActionResult, 30s, [&](const protocol::Frame& other) {
      if (other.type != protocol::kFrameRelay) return;
      ++relayed;
      ASSERT_EQ(other.payload, to_b);
    });
    protocol::ActionResult r;
    ASSERT_FALSE(core::json::Decode(core::as_text(f.payload), r));
    if (r.Seq == 5) {
      EXPECT_EQ(r.Error, "Недостаточно прав администратора сети");
      break;
    }
  }
  EXPECT_GT(relayed, 0);
  EXPECT_LT(relayed, 150 * 200) << "nothing was dropped, so the test did not fill b's stream";
}

// What the server must tell a device that stopped reading (answers, overviews, member lists,
// keepalives) waits in that device's queue instead of holding up the task that sends it: the
// actor's next answers come at once, and the stalled device gets everything, in order, once it
// reads again.
TEST_F(SessionTest, FramesForAStalledDeviceWaitForItInsteadOfHoldingUpOthers) {
  settings_.session.write_timeout = 120s;  // waiting on b would hold a's session this long
  auto& server = start();
  auto t = join_two(server.address(), login("a"), login("b"));
  server.Choke(1, true);  // b's connection, the second accepted
  // Each rename pushes b an overview and a member list that its connection cannot take.
  for (std::uint64_t seq = 10; seq < 15; ++seq) {
    std::string name = "lan" + std::to_string(seq);
    ASSERT_FALSE(t.a.wire->JSON(protocol::kFrameAction,
                                protocol::Action{seq, "rename", t.network, name, "", ""}));
    auto renamed = t.a.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult, 30s);
    EXPECT_EQ(renamed.Seq, seq);
    EXPECT_EQ(renamed.Error, "");
  }
  server.Choke(1, false);
  // b reads again: the overviews come in order, the last one with the last name.
  std::vector<std::string> names;
  while (names.empty() || names.back() != "lan14") {
    auto f = t.b.Expect(protocol::kFrameOverview, 30s);
    protocol::Overview o;
    ASSERT_FALSE(core::json::Decode(core::as_text(f.payload), o));
    ASSERT_EQ(o.Networks.size(), 1u);
    names.push_back(o.Networks[0].Name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);
}

// A connection whose send buffer is still small never has room for a large member list at
// once; the list goes out in pieces instead of waiting for ever.
TEST_F(SessionTest, ALargeListReachesADeviceWithLittleRoomInPieces) {
  auto& server = start();
  auto t = join_two(server.address(), login("a"), login("b"));
  server.LimitRoom(1, 1000);  // b's connection
  constexpr int kOthers = 40;
  std::vector<Client> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(Connect(server.address(), login("member-" + std::to_string(i))));
    ASSERT_FALSE(others.back().wire->JSON(protocol::kFrameAction,
                                          protocol::Action{1, "join", "", "lan", "password1", ""}));
    ASSERT_EQ(others.back().ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult).Error,
              "");
  }
  for (;;) {
    auto f = t.b.Expect(protocol::kFrameMemberList, 30s);
    protocol::MemberList list;
    ASSERT_FALSE(core::json::Decode(core::as_text(f.payload), list));
    if (list.Devices.size() == kOthers + 2) {
      EXPECT_GT(f.payload.size(), 10000u) << "the list must not fit the room at once";
      break;
    }
  }
}

TEST_F(SessionTest, DiscoveryDatagramSetsTheObservedEndpoint) {
  auto& server = start();
  auto t = join_two(server.address(), login("a"), login("b"));
  core::Bytes wrong = core::concat({core::as_bytes("VMR1"), core::Bytes(32, 7)});
  server.coordinator().Datagram(wrong, "198.51.100.1:1");
  core::Bytes short_one = core::concat({core::as_bytes("VMR1"), t.b.info.Discovery});
  short_one.pop_back();
  server.coordinator().Datagram(short_one, "198.51.100.2:2");
  core::Bytes real = core::concat({core::as_bytes("VMR1"), t.b.info.Discovery});
  server.coordinator().Datagram(real, "203.0.113.9:40000");
  for (;;) {
    auto list = t.a.ExpectJSON<protocol::MemberList>(protocol::kFrameMemberList);
    if (list.Devices.size() == 2 && !list.Devices[1].Endpoint.empty()) {
      EXPECT_EQ(list.Devices[1].Endpoint, "203.0.113.9:40000");
      break;
    }
  }
}

TEST_F(SessionTest, ActionsAreRateLimitedAndAnsweredInOrder) {
  settings_.session.actions_per_minute = 2;
  auto& server = start();
  Client a = Connect(server.address(), login("a"));
  for (std::uint64_t seq = 1; seq <= 3; ++seq)
    ASSERT_FALSE(
        a.wire->JSON(protocol::kFrameAction, protocol::Action{seq, "leave", "nope", "", "", ""}));
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto r = a.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult);
    EXPECT_EQ(r.Seq, seq);
    EXPECT_EQ(r.Error, seq < 3 ? "Сеть не найдена" : "Слишком много операций. Подождите минуту.");
  }
}

TEST_F(SessionTest, KeepalivesComeFromTheServerAndSilenceEndsTheSession) {
  settings_.session.keepalive_interval = 1s;
  settings_.session.silent_timeout = 3s;
  auto& server = start();
  Client a = Connect(server.address(), login("a"));
  a.Expect(protocol::kFrameServerKeepalive, 15s);
  // Nothing from the client for the silent timeout: the server hangs up.
  a.wire->conn().SetReadDeadline(core::Clock::now() + 30s);
  core::Error end;
  for (;;) {
    auto f = a.wire->ReadFrame();
    if (!f) {
      end = f.error();
      break;
    }
  }
  EXPECT_TRUE(core::is_eof(end) || end.is(core::ErrUnexpectedEOF())) << end.text();
}

}  // namespace
}  // namespace velmor::coordinator::testing
