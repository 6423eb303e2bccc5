// The content rules of a directory, seen through Verify with real signatures: each case breaks a
// valid directory in one or more ways and names the one text that must come out, which also pins
// the order of the checks.
#include <gtest/gtest.h>

#include <functional>

#include "issuer.h"
#include "serverlist/verify.h"

namespace velmor::serverlist {
namespace {

using testing::at;
using testing::directory;
using testing::kNow;
using testing::server;

// Seven days in seconds, 7 × 86400 = 604800, the longest lifetime accepted.
constexpr std::int64_t kWeek = 604800;

// Each case edits a fresh directory(3) and names the one text expected, or none. At the default
// now, directory(3) is valid: issued an hour before now, expiring 23 hours after.
struct Case {
  const char* name;
  std::function<void(Directory&)> change;
  std::string want;  // empty: accepted
  std::int64_t now = kNow;
};

// Builds n servers with distinct IDs s0, s1, … and distinct addresses h0.example:1, h1.example:1,
// …, so that only the count is under test.
std::vector<Server> servers(int n) {
  std::vector<Server> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(server("s" + std::to_string(i), "h" + std::to_string(i) + ".example:1"));
  }
  return out;
}

const std::string kLifetime = "invalid directory lifetime or revision";
const std::string kNotCurrent = "directory is not current";
const std::string kCount = "invalid server count";
const std::string kID = "invalid or duplicate server ID";
const std::string kDupAddress = "duplicate server address";
const std::string kFingerprint = "invalid TLS fingerprint";
const std::string kProtoCount = "invalid protocol count";
const std::string kProtoUnknown = "unknown server protocol";
const std::string kProtoDup = "duplicate server protocol";

const Case kCases[] = {
    {"valid", [](Directory&) {}, ""},
    // Lifetime and revision.
    {"version zero", [](Directory& d) { d.Version = 0; }, kLifetime},
    {"issued at zero", [](Directory& d) { d.IssuedAt = 0; }, kLifetime},
    {"issued before 1970", [](Directory& d) { d.IssuedAt = -5; }, kLifetime},
    {"expires when issued", [](Directory& d) { d.ExpiresAt = d.IssuedAt; }, kLifetime},
    {"expires before issued", [](Directory& d) { d.ExpiresAt = d.IssuedAt - 1; }, kLifetime},
    {"lifetime of exactly seven days", [](Directory& d) { d.ExpiresAt = d.IssuedAt + kWeek; }, ""},
    {"lifetime one second over seven days",
     [](Directory& d) { d.ExpiresAt = d.IssuedAt + kWeek + 1; }, kLifetime},
    {"largest version", [](Directory& d) { d.Version = UINT64_MAX; }, ""},
    {"lifetime is checked before currency",
     [](Directory& d) {
       // Both the version and the expiry are wrong, and the lifetime text wins, so the lifetime
       // rule runs before currency.
       d.Version = 0;
       d.ExpiresAt = kNow - 1;
     },
     kLifetime},
    // Currency, with five minutes of clock skew.
    {"issued 299 s in the future",
     [](Directory& d) {
       // Issued 299 s ahead is inside the skew allowance. ExpiresAt is moved to an hour ahead so
       // the lifetime stays positive and under seven days.
       d.IssuedAt = kNow + 299;
       d.ExpiresAt = kNow + 3600;
     },
     ""},
    {"issued 300 s in the future",
     [](Directory& d) {
       // 300 s ahead is the last second still accepted; the 301 s case is refused.
       d.IssuedAt = kNow + 300;
       d.ExpiresAt = kNow + 3600;
     },
     ""},
    {"issued 301 s in the future",
     [](Directory& d) {
       // One second beyond the 300 s allowance, so the directory is not yet current.
       d.IssuedAt = kNow + 301;
       d.ExpiresAt = kNow + 3600;
     },
     kNotCurrent},
    {"one second before expiry", [](Directory& d) { d.ExpiresAt = kNow + 1; }, ""},
    {"at the instant of expiry", [](Directory& d) { d.ExpiresAt = kNow; }, kNotCurrent},
    {"expired", [](Directory& d) { d.ExpiresAt = kNow - 1; }, kNotCurrent},
    {"currency is checked before the server count",
     [](Directory& d) {
       // Expired at the instant and empty of servers: the currency text shows currency is checked
       // first.
       d.ExpiresAt = kNow;
       d.Servers.clear();
     },
     kNotCurrent},
    // Server count.
    {"no servers", [](Directory& d) { d.Servers.clear(); }, kCount},
    {"sixteen servers", [](Directory& d) { d.Servers = servers(16); }, ""},
    {"seventeen servers", [](Directory& d) { d.Servers = servers(17); }, kCount},
    {"count is checked before the servers",
     [](Directory& d) {
       // Seventeen servers plus a bad ID in the first: the count is refused before any server is
       // looked at.
       d.Servers = servers(17);
       d.Servers[0].ID = "BAD";
     },
     kCount},
    // Server IDs.
    {"empty ID", [](Directory& d) { d.Servers[0].ID = ""; }, kID},
    {"ID of 64 bytes", [](Directory& d) { d.Servers[0].ID = std::string(64, 'z'); }, ""},
    {"ID of 65 bytes", [](Directory& d) { d.Servers[0].ID = std::string(65, 'z'); }, kID},
    {"ID with hyphen and digits", [](Directory& d) { d.Servers[0].ID = "-0-9-"; }, ""},
    {"ID with an upper-case letter", [](Directory& d) { d.Servers[0].ID = "Eu-1"; }, kID},
    {"ID with an underscore", [](Directory& d) { d.Servers[0].ID = "eu_1"; }, kID},
    {"ID with a dot", [](Directory& d) { d.Servers[0].ID = "eu.1"; }, kID},
    {"ID with a non-ASCII letter", [](Directory& d) { d.Servers[0].ID = "\xc3\xa9u"; }, kID},
    {"duplicate ID", [](Directory& d) { d.Servers[1].ID = d.Servers[0].ID; }, kID},
    {"ID is checked before the address",
     [](Directory& d) {
       // An empty ID and an address without a port: the ID text comes out, so the ID is checked
       // first.
       d.Servers[0].ID = "";
       d.Servers[0].Address = "nope";
     },
     kID},
    // Addresses.
    {"address error comes out unchanged", [](Directory& d) { d.Servers[0].Address = "h:0443"; },
     "invalid server port"},
    {"address without port", [](Directory& d) { d.Servers[0].Address = "eu1.example.net"; },
     "server address requires host and port"},
    {"duplicate address", [](Directory& d) { d.Servers[1].Address = d.Servers[0].Address; },
     kDupAddress},
    {"addresses differing by letter case",
     [](Directory& d) {
       // The two differ only in letter case; both canonicalise to vpn.example.net:443.
       d.Servers[0].Address = "VPN.Example.net:443";
       d.Servers[1].Address = "vpn.example.NET:443";
     },
     kDupAddress},
    {"addresses differing by a trailing dot",
     [](Directory& d) {
       // The trailing dot is dropped in the canonical form, so both are vpn.example.net:443.
       d.Servers[0].Address = "vpn.example.net:443";
       d.Servers[1].Address = "vpn.example.net.:443";
     },
     kDupAddress},
    {"addresses differing by IPv6 spelling",
     [](Directory& d) {
       // Both canonicalise to [2001:db8::1]:443.
       d.Servers[0].Address = "[2001:db8::1]:443";
       d.Servers[1].Address = "[2001:0DB8:0:0:0:0:0:1]:443";
     },
     kDupAddress},
    {"mapped IPv6 and dotted IPv4",
     [](Directory& d) {
       d.Servers[0].Address = "192.0.2.1:443";
       d.Servers[1].Address = "[::ffff:192.0.2.1]:443";
     },
     kDupAddress},
    {"same host on other ports",
     [](Directory& d) {
       // Duplicates are compared on host and port together, so one host on two ports is allowed.
       d.Servers[0].Address = "vpn.example.net:443";
       d.Servers[1].Address = "vpn.example.net:444";
     },
     ""},
    {"address is checked before the fingerprint",
     [](Directory& d) {
       // A duplicate address and a bad fingerprint on the same server: the address text wins.
       d.Servers[1].Address = d.Servers[0].Address;
       d.Servers[1].Fingerprint = "x";
     },
     kDupAddress},
    // Fingerprints.
    {"upper-case fingerprint",
     [](Directory& d) { d.Servers[0].Fingerprint = std::string(64, 'F'); }, ""},
    {"mixed-case fingerprint",
     [](Directory& d) { d.Servers[0].Fingerprint = std::string(32, 'a') + std::string(32, 'B'); },
     ""},
    {"empty fingerprint", [](Directory& d) { d.Servers[0].Fingerprint = ""; }, kFingerprint},
    {"fingerprint of 62 digits",
     [](Directory& d) { d.Servers[0].Fingerprint = std::string(62, 'a'); }, kFingerprint},
    {"fingerprint of 63 digits",
     [](Directory& d) { d.Servers[0].Fingerprint = std::string(63, 'a'); }, kFingerprint},
    {"fingerprint of 66 digits",
     [](Directory& d) { d.Servers[0].Fingerprint = std::string(66, 'a'); }, kFingerprint},
    {"fingerprint with a non-hex digit",
     [](Directory& d) { d.Servers[0].Fingerprint = std::string(63, 'a') + "g"; }, kFingerprint},
    {"fingerprint with colons",
     [](Directory& d) {
       // 32 pairs joined by colons make 95 characters, "aa:aa:…:aa". Only 64 bare hex digits pass.
       std::string f;
       for (int i = 0; i < 32; ++i) f += (i ? ":aa" : "aa");
       d.Servers[0].Fingerprint = f;
     },
     kFingerprint},
    {"fingerprint is checked before the protocols",
     [](Directory& d) {
       // An empty fingerprint and no protocols: the fingerprint text wins.
       d.Servers[0].Fingerprint = "";
       d.Servers[0].Protocols.clear();
     },
     kFingerprint},
    // Protocols.
    {"all three protocols",
     [](Directory& d) {
       // Any order is accepted, and three protocols is the most allowed.
       d.Servers[0].Protocols = {"gre", "udp", "tcp"};
     },
     ""},
    {"no protocols", [](Directory& d) { d.Servers[0].Protocols.clear(); }, kProtoCount},
    {"four protocols",
     [](Directory& d) {
       // Four entries fail the count before the repeated "tcp" is seen.
       d.Servers[0].Protocols = {"tcp", "udp", "gre", "tcp"};
     },
     kProtoCount},
    {"upper-case protocol", [](Directory& d) { d.Servers[0].Protocols = {"TCP"}; }, kProtoUnknown},
    {"unknown protocol",
     [](Directory& d) {
       // One known and one unknown protocol: any unknown name is refused.
       d.Servers[0].Protocols = {"tcp", "quic"};
     },
     kProtoUnknown},
    {"empty protocol", [](Directory& d) { d.Servers[0].Protocols = {""}; }, kProtoUnknown},
    {"repeated protocol",
     [](Directory& d) {
       // A repeat within one server is refused with its own text.
       d.Servers[0].Protocols = {"udp", "tcp", "udp"};
     },
     kProtoDup},
    {"protocols repeat across servers",
     [](Directory& d) { d.Servers[1].Protocols = d.Servers[0].Protocols; }, ""},
    // Servers in order, stopping at the first error.
    {"first server's error wins",
     [](Directory& d) {
       // Servers are checked in order, and the first error stops the check: server 0's protocol
       // error hides server 1's empty ID.
       d.Servers[0].Protocols = {"x"};
       d.Servers[1].ID = "";
     },
     kProtoUnknown},
    {"second server's error", [](Directory& d) { d.Servers[1].Fingerprint = "00"; }, kFingerprint},
};

// Runs every entry of kCases as its own test.
class Validation : public ::testing::TestWithParam<Case> {};

// Each case is signed by a fresh issuer and verified against that issuer's root with a default
// Cursor at the case's time.
TEST_P(Validation, GivesTheExpectedText) {
  const Case& c = GetParam();
  testing::Issuer issuer;
  Directory d = directory(3);
  c.change(d);
  auto got = Verify(issuer.seal(d), issuer.root(), Cursor{}, at(c.now));
  if (c.want.empty()) {
    ASSERT_TRUE(got) << got.error().text();
    // On success, the verified directory must equal the edited one field for field.
    EXPECT_EQ(got->directory, d);
  } else {
    ASSERT_FALSE(got) << "accepted";
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Builds the test name from the case name, turning each character that is not a letter or digit
// into an underscore. For example, "ID of 64 bytes" becomes "ID_of_64_bytes".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) out += std::isalnum(*p) ? *p : '_';
  return out;
}

// Instantiates the suite over kCases, naming each test with caseName.
INSTANTIATE_TEST_SUITE_P(Directory, Validation, ::testing::ValuesIn(kCases), caseName);

// Time is counted in whole seconds. 999 ms past kNow is still the second kNow, one before the
// expiry at kNow + 1, so it passes; at kNow + 1 itself the directory is expired.
TEST(Validation, WholeSecondsOfTheClockCount) {
  // 999 ms before expiry is still the second before it.
  testing::Issuer issuer;
  Directory d = directory();
  d.ExpiresAt = kNow + 1;
  auto almost = at(kNow) + std::chrono::milliseconds(999);
  EXPECT_TRUE(Verify(issuer.seal(d), issuer.root(), Cursor{}, almost));
  auto got = Verify(issuer.seal(d), issuer.root(), Cursor{}, at(kNow + 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kNotCurrent);
}

}  // namespace
}  // namespace velmor::serverlist
