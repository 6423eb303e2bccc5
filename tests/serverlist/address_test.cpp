// Canonical server addresses: what two spellings of one server have in common, and every way an
// address is refused.
#include "serverlist/address.h"

#include <gtest/gtest.h>

namespace velmor::serverlist {
namespace {

struct Case {
  std::string address;
  std::string want;  // the canonical form, or the error text
  bool ok;
};

Case ok(std::string address, std::string canonical) { return {address, canonical, true}; }
Case bad(std::string address, std::string text) { return {address, text, false}; }

const std::string kAddress = "invalid server address";
const std::string kHostPort = "server address requires host and port";
const std::string kPort = "invalid server port";
const std::string kIP = "invalid server IP";
const std::string kName = "invalid DNS name";
const std::string kLabel = "invalid DNS label";
const std::string kChar = "invalid DNS character";

std::vector<Case> cases() {
  std::string label63(63, 'a');
  // 4 labels of 63 and one of 1 with dots: 4*63 + 1 + 4 = 257; trimmed versions below.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  std::string name254 = name253 + "b";
  return {
      // DNS names.
      ok("vpn.example.net:443", "vpn.example.net:443"),
      ok("VPN.Example.NET:443", "vpn.example.net:443"),
      ok("vpn.example.net.:443", "vpn.example.net:443"),
      ok("localhost:1", "localhost:1"),
      ok("a-b.c-d:65535", "a-b.c-d:65535"),
      ok("0.example:9", "0.example:9"),
      ok("010.0.0.1:80", "010.0.0.1:80"),  // not an IP literal (leading zero): a name of digits
      ok("1.2.3:80", "1.2.3:80"),
      ok("[vpn.example.net]:443", "vpn.example.net:443"),
      ok(label63 + ".x:1", label63 + ".x:1"),
      ok(name253 + ":1", name253 + ":1"),
      ok(name253 + ".:1", name253 + ":1"),
      bad(name254 + ":1", kName),
      bad(label63 + "a.x:1", kLabel),
      bad("vpn..example:1", kLabel),
      bad(".example:1", kLabel),
      bad(".:1", kLabel),
      bad("vpn.example..:1", kLabel),
      bad("-vpn.example:1", kLabel),
      bad("vpn-.example:1", kLabel),
      bad("vpn.-example:1", kLabel),
      bad("vpn_1.example:1", kChar),
      bad("vpn.ex ample:1", kChar),
      bad("v\xc3\xa9n.example:1", kChar),    // non-ASCII letter
      bad("\xe2\x84\xaa.example:1", kChar),  // KELVIN SIGN, which Unicode lowers to "k"
      bad("[fe80::1%eth0]:443", kChar),      // zone suffix
      bad("host*:1", kChar),
      // Ports.
      ok("h:1", "h:1"),
      ok("h:65535", "h:65535"),
      bad("h:0", kPort),
      bad("h:0443", kPort),
      bad("h:00", kPort),
      bad("h:65536", kPort),
      bad("h:99999", kPort),
      bad("h:100000", kPort),
      bad("h:+443", kPort),
      bad("h:-1", kPort),
      bad("h:", kPort),
      bad("h:44 3", kPort),
      bad("h:https", kPort),
      // Host and port.
      bad("", kHostPort),
      bad("vpn.example.net", kHostPort),
      bad(":443", kHostPort),
      bad("[]:443", kHostPort),
      bad("a:b:443", kHostPort),
      bad("::1:443", kHostPort),
      bad("[::1]", kHostPort),
      bad("[::1]443", kHostPort),
      bad("[::1:443", kHostPort),
      bad("a]b:443", kHostPort),
      bad("a[b:443", kHostPort),
      bad("[a]:[443", kHostPort),
      bad("[a]:44]3", kHostPort),
      // White space and length.
      bad(" h:1", kAddress),
      bad("h:1 ", kAddress),
      bad("\th:1", kAddress),
      bad("h:1\n", kAddress),
      bad("h:1\xc2\xa0", kAddress),      // NO-BREAK SPACE
      bad("\xe3\x80\x80h:1", kAddress),  // IDEOGRAPHIC SPACE
      bad("h:1\xe2\x80\xa8", kAddress),  // LINE SEPARATOR
      bad("h:1\xe2\x80\x89", kAddress),  // THIN SPACE
      bad("h :1", kChar),                // inside, it is a character of the name
      bad("h: 1", kPort),
      bad("h:1\xff", kPort),                        // a broken byte is no space
      bad(std::string(297, 'a') + ":1", kName),     // 299 bytes: length is the name's problem
      bad(std::string(298, 'a') + ":1", kName),     // 300 bytes
      bad(std::string(299, 'a') + ":1", kAddress),  // 301 bytes
      // IPv4 literals.
      ok("192.0.2.1:443", "192.0.2.1:443"),
      ok("[192.0.2.1]:443", "192.0.2.1:443"),
      ok("127.0.0.1:1", "127.0.0.1:1"),
      ok("255.255.255.254:1", "255.255.255.254:1"),
      ok("223.255.255.255:1", "223.255.255.255:1"),
      ok("240.0.0.1:1", "240.0.0.1:1"),
      bad("0.0.0.0:443", kIP),
      bad("255.255.255.255:443", kIP),
      bad("224.0.0.1:443", kIP),
      bad("239.255.255.255:443", kIP),
      // IPv6 literals.
      ok("[2001:db8::1]:443", "[2001:db8::1]:443"),
      ok("[2001:0DB8:0000:0000:0000:0000:0000:0001]:443", "[2001:db8::1]:443"),
      ok("[::1]:443", "[::1]:443"),
      ok("[1::]:443", "[1::]:443"),
      ok("[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"),  // one zero group stays
      ok("[2001:0:0:1:0:0:0:1]:443", "[2001:0:0:1::1]:443"),           // the longest run
      ok("[2001:db8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"),     // the first of equal runs
      ok("[fe80::1]:443", "[fe80::1]:443"),
      ok("[::ffff:192.0.2.1]:443", "192.0.2.1:443"),
      ok("[::FFFF:c000:0201]:443", "192.0.2.1:443"),
      ok("[::192.0.2.1]:443", "[::c000:201]:443"),  // IPv4-compatible: not mapped
      bad("[::]:443", kIP),
      bad("[0:0:0:0:0:0:0:0]:443", kIP),
      bad("[ff02::1]:443", kIP),
      bad("[FF05::2]:443", kIP),
      bad("[::ffff:0.0.0.0]:443", kIP),
      bad("[::ffff:255.255.255.255]:443", kIP),
      bad("[::ffff:224.0.0.251]:443", kIP),
  };
}

TEST(CanonicalAddress, Table) {
  for (const auto& c : cases()) {
    auto got = canonicalAddress(c.address);
    if (c.ok) {
      ASSERT_TRUE(got) << "\"" << c.address << "\": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.address;
    } else {
      ASSERT_FALSE(got) << "\"" << c.address << "\" gave " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.address;
    }
  }
}

}  // namespace
}  // namespace velmor::serverlist
