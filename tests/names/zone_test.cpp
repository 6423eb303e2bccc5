/*
 * Checks Zone, built from this computer and the member lists of its networks, through Find, NameOf
 * and Explain, and checks the free helper NameToAsk. A member with an address in the block and a
 * usable label answers under its label qualified by its network's label and, unless a different
 * computer shares the label, under the short form too. Reverse names map member addresses back to
 * a qualified name. The tables trace each outcome: address, pointer, ambiguous, no such name, no
 * data and outside the zone.
 */
#include "names/zone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "names/label.h"
#include "sample_members.h"

namespace velmor::names {
namespace {

using testing::member;
using testing::network;

// This computer "Alpha" (10.204.0.1) in two networks:
//   lab:  Alpha, "PC B" (10.204.0.2), "Printer" (10.204.0.3), "NAS" (10.204.1.4)
//   home: Alpha, "nas" (10.204.1.5, another computer), "PC B" (the same computer as in lab),
//         "ghost" with an address outside the block, "!!!" that makes no label
Zone sample() {
  // PC B is one member (id b) listed in both networks, so its short name stays unique; NAS and nas
  // have different ids and collide.
  const auto alpha = member("a", "Alpha", "10.204.0.1");
  const auto pcb = member("b", "PC B", "10.204.0.2");
  return Zone::Build(alpha, {network("lab", {alpha, pcb, member("c", "Printer", "10.204.0.3"),
                                             member("d", "NAS", "10.204.1.4")}),
                             network("Home Net", {alpha, member("e", "nas", "10.204.1.5"), pcb,
                                                  member("f", "ghost", "192.168.1.1"),
                                                  member("g", "!!!", "10.204.0.9")})});
}

struct FindCase {
  std::string name;
  Outcome outcome;
  std::string answer;  // the address or the name pointed to
};

TEST(Zone, FindTable) {
  const Zone zone = sample();
  // Short names, any case and a trailing dot are accepted, and nas.velmor is ambiguous though each
  // qualified form is not. A network label or the zone apex gives no data. Reverse names reject
  // leading zeros, and a partial reverse name gives no data when some member lies under it
  // (0.204.10) and no such name otherwise (7.204.10). Alpha's reverse name uses lab, the first
  // network given to Build.
  const FindCase cases[] = {
      {"pc-b.velmor", Outcome::kAddress, "10.204.0.2"},
      {"PC-B.VELMOR.", Outcome::kAddress, "10.204.0.2"},
      {"pc-b.lab.velmor", Outcome::kAddress, "10.204.0.2"},
      {"pc-b.home-net.velmor", Outcome::kAddress, "10.204.0.2"},
      {"alpha.velmor", Outcome::kAddress, "10.204.0.1"},
      {"printer.velmor", Outcome::kAddress, "10.204.0.3"},
      {"nas.velmor", Outcome::kAmbiguous, ""},
      {"nas.lab.velmor", Outcome::kAddress, "10.204.1.4"},
      {"nas.home-net.velmor", Outcome::kAddress, "10.204.1.5"},
      {"ghost.velmor", Outcome::kNoSuchName, ""},
      {"nobody.velmor", Outcome::kNoSuchName, ""},
      {"printer.home-net.velmor", Outcome::kNoSuchName, ""},
      {"lab.velmor", Outcome::kNoData, ""},
      {"velmor", Outcome::kNoData, ""},
      {"a.b.c.velmor", Outcome::kNoSuchName, ""},
      {"2.0.204.10.in-addr.arpa", Outcome::kPointer, "pc-b.lab.velmor"},
      {"5.1.204.10.in-addr.arpa.", Outcome::kPointer, "nas.home-net.velmor"},
      {"1.0.204.10.in-addr.arpa", Outcome::kPointer, "alpha.lab.velmor"},
      {"9.0.204.10.in-addr.arpa", Outcome::kNoSuchName, ""},
      {"02.0.204.10.in-addr.arpa", Outcome::kNoSuchName, ""},
      {"0.204.10.in-addr.arpa", Outcome::kNoData, ""},
      {"7.204.10.in-addr.arpa", Outcome::kNoSuchName, ""},
      {"204.10.in-addr.arpa", Outcome::kNoData, ""},
      {"1.1.168.192.in-addr.arpa", Outcome::kOutsideZone, ""},
      {"example.com", Outcome::kOutsideZone, ""},
      {"velmor.example.com", Outcome::kOutsideZone, ""},
      {"pc-b..velmor", Outcome::kOutsideZone, ""},
      {"", Outcome::kOutsideZone, ""},
  };
  // Explain's text goes into the failure message to show why an outcome differed.
  for (const auto& c : cases) {
    const Lookup got = zone.Find(c.name);
    EXPECT_EQ(got.outcome, c.outcome) << c.name << ": " << Explain(c.name, got);
    if (c.outcome == Outcome::kAddress) {
      EXPECT_EQ(core::IPv4Text(got.address), c.answer) << c.name;
    } else if (c.outcome == Outcome::kPointer) {
      EXPECT_EQ(got.target, c.answer) << c.name;
    }
  }
}

TEST(Zone, NameOfPrefersTheShortNameAndQualifiesCollisions) {
  const Zone zone = sample();
  // These networks carry only a name; NameOf takes the network's label from it.
  const auto lab = network("lab", {}), home = network("Home Net", {});
  const struct {
    const protocol::NetworkInfo& net;
    protocol::DeviceInfo device;
    std::string name;
  } cases[] = {
      {lab, member("b", "PC B", "10.204.0.2"), "pc-b.velmor"},
      {lab, member("d", "NAS", "10.204.1.4"), "nas.lab.velmor"},
      {home, member("e", "nas", "10.204.1.5"), "nas.home-net.velmor"},
      {home, member("f", "ghost", "192.168.1.1"), ""},
      {home, member("g", "!!!", "10.204.0.9"), ""},
  };
  // A name shared by the same computer keeps the short form, and one shared with another computer
  // gets the qualified form. An address outside the block, or a name that makes no label, gives an
  // empty string.
  for (const auto& c : cases) EXPECT_EQ(zone.NameOf(c.net, c.device), c.name) << c.device.Name;
}

TEST(Zone, ThisComputerAnswersItsOwnNameOutsideEveryNetwork) {
  // With no networks the own name still resolves, and its reverse name has no network part.
  const Zone zone = Zone::Build(member("a", "Мой ПК", "10.204.3.7"), {});
  const Lookup got = zone.Find(MakeLabel("Мой ПК") + ".velmor");
  ASSERT_EQ(got.outcome, Outcome::kAddress);
  EXPECT_EQ(core::IPv4Text(got.address), "10.204.3.7");
  // The reverse target is built from the lowercase text, so both case forms must give the same
  // label here.
  EXPECT_EQ(zone.Find("7.3.204.10.in-addr.arpa").target, MakeLabel("мой пк") + ".velmor");
}

// Two members of one network with the same label: neither has a name there, and the short form
// is theirs together too.
TEST(Zone, CollisionInsideOneNetworkAnswersNeither) {
  const Zone zone = Zone::Build(
      member("a", "me", "10.204.0.1"),
      {network("lab", {member("b", "Box", "10.204.0.2"), member("c", "box", "10.204.0.3")})});
  EXPECT_EQ(zone.Find("box.velmor").outcome, Outcome::kAmbiguous);
  EXPECT_EQ(zone.Find("box.lab.velmor").outcome, Outcome::kAmbiguous);
  EXPECT_EQ(zone.Find("2.0.204.10.in-addr.arpa").outcome, Outcome::kNoSuchName);
  // Explain lists each contender with its name, address and network.
  const std::string why = Explain("box.velmor", zone.Find("box.velmor"));
  EXPECT_NE(why.find("\"Box\" 10.204.0.2 in \"lab\""), std::string::npos) << why;
  EXPECT_NE(why.find("\"box\" 10.204.0.3 in \"lab\""), std::string::npos) << why;
}

// The longest names a zone can hold: two 63-byte labels under the zone, well within 253 bytes.
TEST(Zone, LongestLabelsMakeNamesWithinTheLimit) {
  // At 80 and 90 characters both are longer than a label may be; the expected name cuts each to
  // 63.
  const std::string longName(80, 'm'), longNetwork(90, 'n');
  const Zone zone = Zone::Build(member("a", "me", "10.204.0.1"),
                                {network(longNetwork, {member("b", longName, "10.204.0.2")})});
  // 63 + 1 + 63 + 1 + 6 = 134 bytes.
  const std::string qualified = QualifiedName(std::string(63, 'm'), std::string(63, 'n'));
  EXPECT_LE(qualified.size(), kMaxNameBytes);
  EXPECT_EQ(zone.Find(qualified).outcome, Outcome::kAddress);
  EXPECT_EQ(zone.Find("2.0.204.10.in-addr.arpa").target, qualified);
  // A name longer than any name may be is nobody's.
  std::string tooLong;
  while (tooLong.size() <= kMaxNameBytes) tooLong += std::string(50, 'x') + ".";
  // The loop appends 51-byte steps until the text passes kMaxNameBytes, so the name is too long
  // even before velmor is added, and Find treats it as outside the zone.
  EXPECT_EQ(zone.Find(tooLong + "velmor").outcome, Outcome::kOutsideZone);
}

TEST(Zone, ExplainSaysWhatAndWhy) {
  const Zone zone = sample();
  const struct {
    std::string name, contains;
  } cases[] = {
      {"pc-b.velmor", "pc-b.velmor → 10.204.0.2: \"PC B\" 10.204.0.2 in \"lab\""},
      {"nas.velmor", "no answer: different computers"},
      {"nobody.velmor", "no member of this computer's networks"},
      {"lab.velmor", "names no computer"},
      {"example.com", "refused"},
      {"2.0.204.10.in-addr.arpa", "→ pc-b.lab.velmor"},
  };
  for (const auto& c : cases) {
    // Each case checks one phrase of the explanation, not the whole text.
    const std::string text = Explain(c.name, zone.Find(c.name));
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmor::names

namespace velmor::names {
namespace {

TEST(NameToAsk, Table) {
  const struct {
    std::string typed, name;
  } cases[] = {
      {"pcb", "pcb.velmor"},
      {"PCB.velmor", "pcb.velmor"},
      {"pcb.velmor.", "pcb.velmor"},
      {"pcb.lab", "pcb.lab.velmor"},
      {"ПК", "xn--j1aj.velmor"},
      {"10.204.0.2", "2.0.204.10.in-addr.arpa"},
      {"192.168.1.2", "2.1.168.192.in-addr.arpa"},
      {"2.0.204.10.in-addr.arpa", "2.0.204.10.in-addr.arpa"},
      {"example.com", "example.com.velmor"},
  };
  // Names get .velmor appended, even example.com and pcb.lab, with case and a trailing dot
  // dropped. Non-ASCII text becomes its xn-- form, dotted IPv4 text becomes a reverse name
  // whatever its block, and an existing reverse name stays as it is.
  for (const auto& c : cases) EXPECT_EQ(NameToAsk(c.typed), c.name) << c.typed;
}

}  // namespace
}  // namespace velmor::names
