#include "protocol/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmor::protocol {
namespace {

using core::json::Decode;
using core::json::Encode;

// Encodes to exactly `text`, and `text` decodes back to the same value.
template <class T>
void ExpectGolden(const T& value, std::string_view text) {
  EXPECT_EQ(Encode(value), text);
  T back{};
  auto e = Decode(text, back);
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(back == value) << "decoded differently: " << Encode(back);
}

AllocationReceipt Receipt() { return {core::to_bytes("pay"), core::to_bytes("sig")}; }

ServerDirectory Directory() {
  return {core::to_bytes("trust"), serverlist::Envelope{core::to_bytes("{}"), {0, 1}}};
}

secure::Hello SomeHello() { return {{1, 2, 3}, {0xfb, 0xff}, {}}; }

constexpr std::string_view kReceiptText = R"({"Payload":"cGF5","Signature":"c2ln"})";
constexpr std::string_view kDirectoryText =
    R"({"Trust":"dHJ1c3Q=","Envelope":{"Payload":"e30=","Signature":"AAE="}})";
constexpr std::string_view kHelloText = R"({"Public":"AQID","Ephemeral":"+/8=","Signature":null})";
constexpr std::string_view kEmptyDeviceText =
    R"({"Connection":"","LatencyMS":null,"Secure":null,"Endpoint":"","Discovery":null,"ID":"",)"
    R"("Name":"","IP":"","Role":"","Online":false})";

DeviceInfo Member() {
  DeviceInfo d;
  d.Connection = "P2P";
  d.LatencyMS = 42;
  d.Secure = SomeHello();
  d.Endpoint = "203.0.113.5:41641";
  d.Discovery = {0xde, 0xad, 0xbe, 0xef};
  d.ID = "ab01";
  d.Name = "Bob's <PC> & co";
  d.IP = "10.204.0.7";
  d.Role = "admin";
  d.Online = true;
  return d;
}

std::string MemberText() {
  return R"({"Connection":"P2P","LatencyMS":42,"Secure":)" + std::string(kHelloText) +
         R"(,"Endpoint":"203.0.113.5:41641","Discovery":"3q2+7w==","ID":"ab01",)"
         R"("Name":"Bob's \u003cPC\u003e \u0026 co","IP":"10.204.0.7","Role":"admin",)"
         R"("Online":true})";
}

// ---------------------------------------------------------------------------------------------
// Encoding: key order, null against left out, base64, escaping.

TEST(Records, AllocationReceipt) {
  ExpectGolden(AllocationReceipt{}, R"({"Payload":null,"Signature":null})");
  ExpectGolden(Receipt(), kReceiptText);
}

TEST(Records, ServerDirectory) {
  ExpectGolden(ServerDirectory{}, R"({"Trust":null,"Envelope":{"Payload":null,"Signature":null}})");
  ExpectGolden(Directory(), kDirectoryText);
}

TEST(Records, DeviceInfoEmptyLeavesOutOnlyAllocationAndDirectory) {
  ExpectGolden(DeviceInfo{}, kEmptyDeviceText);
}

TEST(Records, DeviceInfoMember) { ExpectGolden(Member(), MemberText()); }

TEST(Records, DeviceInfoLoginAnswerCarriesReceiptAndDirectoryFirst) {
  DeviceInfo d = Member();
  d.Allocation = Receipt();
  d.Directory = Directory();
  ExpectGolden(d, R"({"Allocation":)" + std::string(kReceiptText) + R"(,"Directory":)" +
                      std::string(kDirectoryText) + "," + MemberText().substr(1));
}

TEST(Records, DeviceInfoZeroLatencyIsKnown) {
  DeviceInfo d;
  d.LatencyMS = 0;
  EXPECT_NE(Encode(d).find(R"("LatencyMS":0,)"), std::string::npos) << Encode(d);
}

TEST(Records, DeviceInfoEmptyReceiptIsStillWritten) {
  // Present but empty is not absent: only a missing receipt is left out.
  DeviceInfo d;
  d.Allocation = AllocationReceipt{};
  EXPECT_EQ(Encode(d).rfind(R"({"Allocation":{"Payload":null,"Signature":null},"Connection")", 0),
            0u)
      << Encode(d);
}

TEST(Records, NetworkInfo) {
  NetworkInfo n{"n1", "Офис", "owner", 3, {}};
  ExpectGolden(n, R"({"ID":"n1","Name":"Офис","Role":"owner","Count":3})");
  n.Devices = {DeviceInfo{}};
  ExpectGolden(n, R"({"ID":"n1","Name":"Офис","Role":"owner","Count":3,"Devices":[)" +
                      std::string(kEmptyDeviceText) + "]}");
}

TEST(Records, Overview) {
  ExpectGolden(Overview{}, R"({"Self":)" + std::string(kEmptyDeviceText) + R"(,"Networks":null})");
  Overview o;
  o.Directory = Directory();
  o.Self = Member();
  o.Networks = {NetworkInfo{"n1", "a\u2028b\u2029", "", 0, {}}};
  ExpectGolden(o, R"({"Directory":)" + std::string(kDirectoryText) + R"(,"Self":)" + MemberText() +
                      R"(,"Networks":[{"ID":"n1","Name":"a\u2028b\u2029","Role":"","Count":0}]})");
}

TEST(Records, MemberList) {
  ExpectGolden(MemberList{}, R"({"Append":false,"NetworkID":"","Devices":null})");
  ExpectGolden(MemberList{true, "n2", {Member()}},
               R"({"Append":true,"NetworkID":"n2","Devices":[)" + MemberText() + "]}");
}

TEST(Records, Action) {
  ExpectGolden(Action{},
               R"({"Seq":0,"Op":"","NetworkID":"","Name":"","Password":"","TargetID":""})");
  ExpectGolden(Action{18446744073709551615u, "grant", "n1", "LAN \"1\"", "p&ss", "ab01"},
               R"({"Seq":18446744073709551615,"Op":"grant","NetworkID":"n1",)"
               R"("Name":"LAN \"1\"","Password":"p\u0026ss","TargetID":"ab01"})");
}

TEST(Records, ActionResult) {
  ExpectGolden(ActionResult{}, R"({"Seq":0,"Error":"","Message":""})");
  ExpectGolden(ActionResult{9, "", "Сеть создана"},
               R"({"Seq":9,"Error":"","Message":"Сеть создана"})");
}

TEST(Records, ConnectRequest) {
  ExpectGolden(ConnectRequest{},
               R"({"Secure":{"Public":null,"Ephemeral":null,"Signature":null},"Key":"",)"
               R"("Name":"","PublicKey":null})");
  ConnectRequest r;
  r.AllocationSupport = true;
  r.Allocation = Receipt();
  r.Secure = SomeHello();
  r.Key = "deploy-key";
  r.Name = "desk<1>";
  for (std::uint8_t i = 0; i < 32; ++i) r.PublicKey.push_back(i);
  ExpectGolden(r, R"({"AllocationSupport":true,"Allocation":)" + std::string(kReceiptText) +
                      R"(,"Secure":)" + std::string(kHelloText) +
                      R"(,"Key":"deploy-key","Name":"desk\u003c1\u003e",)"
                      R"("PublicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
}

// ---------------------------------------------------------------------------------------------
// Decoding: keys without regard to case, unknown keys, missing keys, nulls.

TEST(Records, KeysMatchWithoutRegardToCase) {
  Action a;
  ASSERT_FALSE(Decode(R"({"seq":5,"OP":"join","networkId":"n","nAmE":"x","password":"p",)"
                      R"("TARGETID":"t"})",
                      a));
  EXPECT_EQ(a, (Action{5, "join", "n", "x", "p", "t"}));

  DeviceInfo d;
  ASSERT_FALSE(Decode(R"({"secure":{"public":"AQID"},"latencyms":7,"discovery":"3q2+7w==",)"
                      R"("allocation":{"payload":"cGF5"},"online":true})",
                      d));
  ASSERT_TRUE(d.Secure);
  EXPECT_EQ(d.Secure->Public, (core::Bytes{1, 2, 3}));
  EXPECT_EQ(d.LatencyMS, 7);
  EXPECT_EQ(d.Discovery, (core::Bytes{0xde, 0xad, 0xbe, 0xef}));
  ASSERT_TRUE(d.Allocation);
  EXPECT_EQ(d.Allocation->Payload, core::to_bytes("pay"));
  EXPECT_TRUE(d.Online);
}

TEST(Records, UnknownKeysAreIgnored) {
  Overview o;
  ASSERT_FALSE(Decode(R"({"Version":3,"Self":{"Name":"a","Extra":[1,{"x":null}]},)"
                      R"("Networks":[{"ID":"n","Members":{"deep":true},"Count":2}],"Z":"z"})",
                      o));
  EXPECT_EQ(o.Self.Name, "a");
  ASSERT_EQ(o.Networks.size(), 1u);
  EXPECT_EQ(o.Networks[0].ID, "n");
  EXPECT_EQ(o.Networks[0].Count, 2);
}

TEST(Records, MissingKeysLeaveFieldsAsTheyWere) {
  DeviceInfo d = Member();
  ASSERT_FALSE(Decode(R"({"Online":false})", d));
  DeviceInfo want = Member();
  want.Online = false;
  EXPECT_EQ(d, want);
}

TEST(Records, NullsClearOptionalsAndByteStrings) {
  DeviceInfo d = Member();
  d.Allocation = Receipt();
  ASSERT_FALSE(Decode(R"({"LatencyMS":null,"Secure":null,"Discovery":null,"Allocation":null})", d));
  EXPECT_FALSE(d.LatencyMS);
  EXPECT_FALSE(d.Secure);
  EXPECT_TRUE(d.Discovery.empty());
  EXPECT_FALSE(d.Allocation);
}

TEST(Records, RefusalIsAJsonString) {
  std::string reason;
  ASSERT_FALSE(Decode(R"("\u003cнеизвестное устройство\u003e")", reason));
  EXPECT_EQ(reason, "<неизвестное устройство>");
}

struct WrongType {
  const char* name;
  std::function<core::Error()> decode;
};

template <class T>
std::function<core::Error()> Decoding(const char* text) {
  return [text] {
    T v{};
    return Decode(text, v);
  };
}

TEST(Records, WrongTypesAreRefused) {
  const WrongType cases[] = {
      {"Seq as string", Decoding<Action>(R"({"Seq":"1"})")},
      {"Seq negative", Decoding<Action>(R"({"Seq":-1})")},
      {"Seq fraction", Decoding<ActionResult>(R"({"Seq":1.5})")},
      {"Op as number", Decoding<Action>(R"({"Op":1})")},
      {"Online as string", Decoding<DeviceInfo>(R"({"Online":"true"})")},
      {"LatencyMS as string", Decoding<DeviceInfo>(R"({"LatencyMS":"5"})")},
      {"Discovery as number", Decoding<DeviceInfo>(R"({"Discovery":123})")},
      {"Discovery not base64", Decoding<DeviceInfo>(R"({"Discovery":"not base64!"})")},
      {"Secure as string", Decoding<DeviceInfo>(R"({"Secure":"x"})")},
      {"Hello key as array", Decoding<ConnectRequest>(R"({"Secure":{"Public":[1]}})")},
      {"Count as bool", Decoding<NetworkInfo>(R"({"Count":true})")},
      {"Devices as object", Decoding<NetworkInfo>(R"({"Devices":{}})")},
      {"member as number", Decoding<MemberList>(R"({"Devices":[1]})")},
      {"Append as number", Decoding<MemberList>(R"({"Append":1})")},
      {"Self as array", Decoding<Overview>(R"({"Self":[]})")},
      {"envelope payload as number", Decoding<ServerDirectory>(R"({"Envelope":{"Payload":5}})")},
      {"receipt as string", Decoding<ConnectRequest>(R"({"Allocation":"cGF5"})")},
      {"AllocationSupport as string", Decoding<ConnectRequest>(R"({"AllocationSupport":"1"})")},
      {"record as array", Decoding<AllocationReceipt>("[]")},
      {"not JSON", Decoding<ActionResult>(R"({"Seq":)")},
      {"number beyond double", Decoding<NetworkInfo>(R"({"Count":1e999})")},
      {"number beyond double, unknown key", Decoding<Action>(R"({"X":-1e999})")},
      {"trailing data", Decoding<ActionResult>(R"({} {})")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.decode()) << c.name;
  }
}

TEST(Records, TypeErrorNamesTheField) {
  Action a;
  auto e = Decode(R"({"Seq":"1"})", a);
  EXPECT_EQ(e.text(), "json: cannot unmarshal string into field Seq of type uint");
}

}  // namespace
}  // namespace velmor::protocol
