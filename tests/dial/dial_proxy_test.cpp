// The proxy handshakes and dialServer against scripted proxies on loopback.
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "dial/dial_server.h"
#include "dial/http_connect.h"
#include "dial/proxy_errors.h"
#include "dial/socks5.h"
#include "dial_scripted_peer.h"

namespace velmor::dial {
namespace {

using namespace std::chrono_literals;
using testing::ReadExactly;
using testing::ReadUntil;
using testing::ScriptedPeer;
using testing::WriteText;

ProxySettings proxyAt(const ScriptedPeer& peer, const std::string& type) {
  ProxySettings p;
  p.Enabled = true;
  p.Type = type;
  p.Host = "127.0.0.1";
  p.Port = peer.port();
  return p;
}

// Each dial gets a five-second deadline, so a handshake that hangs fails the test instead of
// blocking it; the default server is the name the HTTP cases expect in their request.
core::Result<std::unique_ptr<core::Conn>> dial(const ProxySettings& p,
                                               const std::string& server = "server.test:443") {
  return dialServer(core::Context().WithTimeout(5s), server, p);
}

// --- HTTP CONNECT -------------------------------------------------------------------------

TEST(HttpConnect, SendsOneRequestWithBasicCredentials) {
  // The peer keeps everything up to the first blank line, so the comparison proves the request
  // holds exactly these lines; username and password are joined by one colon, and the colon inside
  // the password is carried as is into the Base64 text.
  std::string request;
  ScriptedPeer proxy([&](core::Conn& c) {
    request = ReadUntil(c, "\r\n\r\n");
    WriteText(c, "HTTP/1.1 200 Connection established\r\n\r\n");
  });
  auto p = proxyAt(proxy, "http");
  p.Username = "user";
  p.Password = "pa:ss";
  auto c = dial(p);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(request,
            "CONNECT server.test:443 HTTP/1.1\r\nHost: server.test:443\r\n"
            "Proxy-Authorization: Basic " +
                core::base64_encode(core::as_bytes("user:pa:ss")) + "\r\n\r\n");
}

// Without a username no Proxy-Authorization header is sent, and an HTTP/1.0 status line with 200
// also counts as success.
TEST(HttpConnect, NoCredentialsNoAuthorizationLine) {
  std::string request;
  ScriptedPeer proxy([&](core::Conn& c) {
    request = ReadUntil(c, "\r\n\r\n");
    WriteText(c, "HTTP/1.0 200 OK\r\n\r\n");
  });
  ASSERT_TRUE(dial(proxyAt(proxy, "http")));
  EXPECT_EQ(request, "CONNECT server.test:443 HTTP/1.1\r\nHost: server.test:443\r\n\r\n");
}

// The handshake may read past the blank line, so the twelve bytes of SERVER-HELLO it has already
// taken must come out of the connection before the later +MORE: 12 + 5 = 17 bytes, in order.
TEST(HttpConnect, BytesBehindTheReplyAreReadFirst) {
  ScriptedPeer proxy([&](core::Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    // The reply and the server's first bytes in one write.
    WriteText(c, "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nSERVER-HELLO");
    WriteText(c, "+MORE");
  });
  auto c = dial(proxyAt(proxy, "http"));
  ASSERT_TRUE(c) << c.error().text();
  std::string got(17, '\0');
  // ReadFull returns an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(core::ReadFull(**c, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
  EXPECT_EQ(got, "SERVER-HELLO+MORE");
}

// A 407 maps to ErrProxyAuth; other non-2xx statuses, with or without a body, map to
// ErrProxyRejected; replies the parser cannot read are matched by a substring of their error text.
TEST(HttpConnect, StatusesAndMalformedReplies) {
  struct Case {
    const char* name;
    std::string reply;
    core::Error want;       // sentinel, or empty to check the text
    const char* want_text;  // substring
  };
  std::vector<Case> cases = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ErrProxyAuth(), ""},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!", ErrProxyRejected(), ""},
      {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", ErrProxyRejected(), ""},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", {}, "malformed HTTP"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", {}, "malformed HTTP status code"},
      {"bad header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", {}, "malformed MIME header"},
      {"cut short", "HTTP/1.1 200 OK\r\nVia: x", core::ErrUnexpectedEOF(), ""},
      {"over-long", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40000, 'a') + "\r\n\r\n",
       core::ErrUnexpectedEOF(), ""},
  };
  for (auto& tc : cases) {
    ScriptedPeer proxy([&](core::Conn& c) {
      ReadUntil(c, "\r\n\r\n");
      WriteText(c, tc.reply);
    });
    auto c = dial(proxyAt(proxy, "http"));
    ASSERT_FALSE(c) << tc.name;
    // A default core::Error tests false, so cases without a sentinel fall through to the text
    // check.
    if (tc.want)
      EXPECT_TRUE(c.error().is(tc.want)) << tc.name << ": " << c.error().text();
    else
      EXPECT_NE(c.error().text().find(tc.want_text), std::string::npos)
          << tc.name << ": " << c.error().text();
  }
}

TEST(HttpConnect, AReplyJustUnderTheLimitPasses) {
  // Status line, one padding header and the blank line: 32768 bytes exactly.
  std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  // The header line ends in \r\n and the blank line adds another \r\n, the 4 subtracted; head is
  // 24 bytes, so the padding is 32768 - 24 - 4 = 32740 bytes and a reply of exactly the limit is
  // accepted.
  std::string reply = head + std::string(kProxyReplyLimitBytes - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(reply.size(), kProxyReplyLimitBytes);
  ScriptedPeer proxy([&](core::Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    WriteText(c, reply);
  });
  auto c = dial(proxyAt(proxy, "http"));
  EXPECT_TRUE(c) << c.error().text();
}

// --- SOCKS5 --------------------------------------------------------------------------------

core::Bytes bytes(std::initializer_list<int> v) {
  // Casts each int to a byte, so 255 becomes 0xFF; used to spell SOCKS5 frames, which str turns
  // into text for WriteText and for comparison.
  core::Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
std::string str(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// The greeting offers one method, 0; the request is version 5, command 1, reserved 0, then the
// destination with a big-endian port: 443 = 1, 187 and 8443 = 0x20, 0xFB. An IPv4-mapped literal
// goes out as type 1, a hostname as type 3 with its length, 11 for vpn.example.
TEST(Socks5, ConnectsWithoutAuthenticationAndEncodesEachDestination) {
  struct Case {
    std::string server;
    core::Bytes destination;  // type, address, port
  };
  std::vector<Case> cases = {
      {"192.0.2.7:443", bytes({1, 192, 0, 2, 7, 1, 187})},
      {"[::ffff:192.0.2.7]:443", bytes({1, 192, 0, 2, 7, 1, 187})},
      {"[2001:db8::1]:8443",
       bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0xFB})},
      {"vpn.example:65535",
       bytes({3, 11, 'v', 'p', 'n', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0xFF, 0xFF})},
  };
  for (auto& tc : cases) {
    std::string greeting, request;
    ScriptedPeer proxy([&](core::Conn& c) {
      greeting = ReadExactly(c, 3);
      WriteText(c, str(bytes({5, 0})));
      request = ReadExactly(c, 3 + tc.destination.size());
      WriteText(c, str(bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34})) + "after");
    });
    auto c = dial(proxyAt(proxy, "socks5"), tc.server);
    ASSERT_TRUE(c) << tc.server << ": " << c.error().text();
    EXPECT_EQ(greeting, str(bytes({5, 1, 0}))) << tc.server;
    core::Bytes want = bytes({5, 1, 0});
    want.insert(want.end(), tc.destination.begin(), tc.destination.end());
    EXPECT_EQ(request, str(want)) << tc.server;
    EXPECT_EQ(ReadExactly(**c, 5), "after") << tc.server;
  }
}

// With a username the greeting offers only method 2; the sub-negotiation is version 1, then length
// and name, then length and password, 11 bytes. The final reply uses a type 3 bound address, abc
// port 80.
TEST(Socks5, SendsUsernameAndPassword) {
  std::string greeting, auth;
  ScriptedPeer proxy([&](core::Conn& c) {
    greeting = ReadExactly(c, 3);
    WriteText(c, str(bytes({5, 2})));
    auth = ReadExactly(c, 1 + 1 + 5 + 1 + 3);
    WriteText(c, str(bytes({1, 0})));
    ReadExactly(c, 3 + 1 + 4 + 2);
    WriteText(c, str(bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80})));
  });
  auto p = proxyAt(proxy, "socks5");
  p.Username = "alice";
  p.Password = "pwd";
  auto c = dial(p, "10.1.2.3:443");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(greeting, str(bytes({5, 1, 2})));
  EXPECT_EQ(auth, str(bytes({1, 5, 'a', 'l', 'i', 'c', 'e', 3, 'p', 'w', 'd'})));
}

// Faults in the method choice or the credentials exchange, a wrong version byte included, give
// ErrProxyAuth; a bad CONNECT reply, whether non-zero code, other version, set reserved byte or
// unknown address type, gives ErrProxyRejected; replies cut off mid-field give ErrUnexpectedEOF.
TEST(Socks5, RefusalsAndBrokenReplies) {
  struct Case {
    const char* name;
    bool credentials;
    std::string script;  // everything the proxy answers, written after the greeting
    core::Error want;
  };
  std::string ok_greet = str(bytes({5, 0}));
  std::vector<Case> cases = {
      {"no acceptable method", false, str(bytes({5, 255})), ErrProxyAuth()},
      {"wrong version", false, str(bytes({4, 0})), ErrProxyAuth()},
      {"other method", false, str(bytes({5, 2})), ErrProxyAuth()},
      {"credentials refused", true, str(bytes({5, 2, 1, 1})), ErrProxyAuth()},
      {"credentials reply of another version", true, str(bytes({5, 2, 5, 0})), ErrProxyAuth()},
      {"connection refused by rule", false, ok_greet + str(bytes({5, 2, 0, 1})),
       ErrProxyRejected()},
      {"reply of another version", false, ok_greet + str(bytes({4, 0, 0, 1})), ErrProxyRejected()},
      {"reserved byte set", false, ok_greet + str(bytes({5, 0, 1, 1})), ErrProxyRejected()},
      {"unknown address type", false, ok_greet + str(bytes({5, 0, 0, 9})), ErrProxyRejected()},
      {"short greeting reply", false, str(bytes({5})), core::ErrUnexpectedEOF()},
      {"short bound address", false, ok_greet + str(bytes({5, 0, 0, 1, 1, 2})),
       core::ErrUnexpectedEOF()},
  };
  for (auto& tc : cases) {
    ScriptedPeer proxy([&](core::Conn& c) {
      ReadExactly(c, 3);
      WriteText(c, tc.script);
      std::this_thread::sleep_for(50ms);  // let the client read before the close
    });
    auto p = proxyAt(proxy, "socks5");
    if (tc.credentials) p.Username = "u", p.Password = "p";
    auto c = dial(p, "10.1.2.3:443");
    ASSERT_FALSE(c) << tc.name;
    EXPECT_TRUE(c.error().is(tc.want)) << tc.name << ": " << c.error().text();
  }
}

// A 256-byte hostname cannot fit the one-byte length of a type 3 address, and ports of 0, 65536 or
// letters have no two-byte form; each must fail with that exact text before any request byte
// reaches the proxy.
TEST(Socks5, DestinationsThatCannotBeEncodedFailBeforeTheRequest) {
  struct Case {
    std::string server;
    const char* want;
  };
  std::vector<Case> cases = {
      {std::string(256, 'h') + ":443", "server hostname too long"},
      {"host:0", "invalid server port"},
      {"host:65536", "invalid server port"},
      {"host:https", "invalid server port"},
  };
  for (auto& tc : cases) {
    std::string after_greeting;
    ScriptedPeer proxy([&](core::Conn& c) {
      ReadExactly(c, 3);
      WriteText(c, str(bytes({5, 0})));
      // The peer answers the greeting anyway and then waits 300 ms for one byte; a read that fails
      // at the deadline or on close leaves after_greeting empty.
      c.SetReadDeadline(core::Clock::now() + 300ms);
      std::uint8_t b[1];
      if (auto n = c.Read(b)) after_greeting.push_back(static_cast<char>(b[0]));
    });
    auto c = dial(proxyAt(proxy, "socks5"), tc.server);
    ASSERT_FALSE(c) << tc.server;
    EXPECT_EQ(c.error().text(), tc.want);
    EXPECT_TRUE(after_greeting.empty()) << "request sent for " << tc.server;
  }
}

// --- dialServer ----------------------------------------------------------------------------

TEST(DialServer, RefusesBlanksInTheAddress) {
  // Spaces, CR, LF and tabs anywhere in the address, even after the port, are refused with this
  // text.
  for (std::string bad : {"a b:1", "a\r:1", "a\n:1", "a:1\t"}) {
    auto c = dialServer(core::Context(), bad, ProxySettings{});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "invalid server address");
  }
}

// Errors from the proxy settings check reach the caller as the same sentinels: an unknown type
// gives ErrInvalidProxy, and PasswordError with the default empty password gives ErrProxyPassword.
TEST(DialServer, ReturnsTheProxyCheckUnchanged) {
  ProxySettings p;
  p.Enabled = true;
  p.Type = "ftp";
  p.Host = "127.0.0.1";
  p.Port = "1";
  auto c = dialServer(core::Context(), "127.0.0.1:1", p);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrInvalidProxy()));
  p.Type = "http";
  p.PasswordError = true;
  c = dialServer(core::Context(), "127.0.0.1:1", p);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrProxyPassword()));
}

// The server is the peer on loopback, a local address, so with BypassLocal the dial goes straight
// to it; the successful write shows a connection exists.
TEST(DialServer, LocalServersBypassTheProxy) {
  std::string seen;
  ScriptedPeer server([&](core::Conn& c) { seen = ReadExactly(c, 4); });
  ProxySettings p;
  p.Enabled = true;
  p.BypassLocal = true;
  p.Type = "http";
  p.Host = "127.0.0.1";
  p.Port = "1";  // nothing listens there: only a direct dial can succeed
  auto c = dialServer(core::Context().WithTimeout(5s), server.address(), p);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Write(core::as_bytes("ping")));
}

// The peer waits for text that never comes, so the HTTP handshake blocks until the canceller fires
// after 100 ms; with no timeout on this context, cancellation is the only way out, and it must
// surface as ErrCancelled.
TEST(DialServer, CancellationDuringTheProxyHandshakeClosesAndReportsIt) {
  ScriptedPeer proxy([&](core::Conn& c) { ReadUntil(c, "never"); });  // never answers
  auto ctx = core::Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto c = dialServer(ctx, "server.test:443", proxyAt(proxy, "http"));
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(core::ErrCancelled())) << c.error().text();
}

// --- local addresses -------------------------------------------------------------------------

TEST(LocalIP, Ranges) {
  // Cases sit on both sides of each edge: 10/8, 172.16/12, 192.168/16, 127/8 and 169.254/16 for
  // IPv4; ::1, fc00::/7 (fc00 to fdff) and fe80::/10 (fe80 to febf) for IPv6. A mapped IPv4
  // address is judged by its IPv4 part; unparsable text is not local.
  struct Case {
    const char* ip;
    bool local;
  };
  std::vector<Case> cases = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.1", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.3.4", true},
      {"169.255.3.4", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::2", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"not-an-ip", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(localIP(c.ip), c.local) << c.ip;
}

// Stub resolver that ignores context and name: it fails when fail is set, else returns answer as
// given, so an empty list is an empty answer rather than a failure.
HostResolver fixed(std::vector<std::string> answer, bool fail = false) {
  return [answer, fail](const core::Context&,
                        std::string_view) -> core::Result<std::vector<std::string>> {
    if (fail) return core::Error::New("lookup failed");
    return answer;
  };
}

// Literals are judged directly and keep their form in address. A name is local only if every
// answer is; address then takes the first answer with the port, bracketing IPv6 and keeping its
// zone. One public answer, a failed lookup or no answers make it not local.
TEST(LocalTarget, LiteralsNamesAndMixedAnswers) {
  core::Context ctx;
  EXPECT_TRUE(localTarget(ctx, "192.168.1.10:443").local);
  EXPECT_EQ(localTarget(ctx, "192.168.1.10:443").address, "192.168.1.10:443");
  EXPECT_EQ(localTarget(ctx, "[fe80::1]:443").address, "[fe80::1]:443");
  EXPECT_FALSE(localTarget(ctx, "8.8.8.8:443").local);
  EXPECT_FALSE(localTarget(ctx, "no-port").local);

  auto all_local = localTarget(ctx, "nas.lan:443", fixed({"10.0.0.5", "fd00::5"}));
  EXPECT_TRUE(all_local.local);
  EXPECT_EQ(all_local.address, "10.0.0.5:443");
  auto v6 = localTarget(ctx, "nas.lan:443", fixed({"fe80::5%eth0"}));
  EXPECT_TRUE(v6.local);
  EXPECT_EQ(v6.address, "[fe80::5%eth0]:443");
  EXPECT_FALSE(localTarget(ctx, "mixed.lan:443", fixed({"192.168.0.2", "203.0.113.9"})).local);
  EXPECT_FALSE(localTarget(ctx, "gone.lan:443", fixed({}, true)).local);
  EXPECT_FALSE(localTarget(ctx, "empty.lan:443", fixed({})).local);
}

TEST(DialServer, ANameWithAPublicAddressGoesThroughTheProxy) {
  std::string request;
  ScriptedPeer proxy([&](core::Conn& c) {
    request = ReadUntil(c, "\r\n\r\n");
    WriteText(c, "HTTP/1.1 200 OK\r\n\r\n");
  });
  auto p = proxyAt(proxy, "http");
  p.BypassLocal = true;
  auto c = dialServer(core::Context().WithTimeout(5s), "mixed.lan:443", p,
                      fixed({"192.168.0.2", "203.0.113.9"}));
  ASSERT_TRUE(c) << c.error().text();
  // rfind at position 0 is a prefix test: the CONNECT line carries the name, not one of its
  // resolved addresses.
  EXPECT_EQ(request.rfind("CONNECT mixed.lan:443 ", 0), 0u) << request;
}

}  // namespace
}  // namespace velmor::dial
