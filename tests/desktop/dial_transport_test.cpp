// The pinned certificate check and the carrier order, against the link's own server on loopback.
#include <gtest/gtest.h>

#include "core/net.h"
#include "desktop/connect_transport.h"
#include "dial/pinned_tls.h"
#include "link/listener.h"
#include "link/tls_conn.h"
#include "support/echo_server.h"
#include "support/test_cert.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::MakeCert;
using testing::TestCert;

// Each case passes checkPinnedCertificate a chain, a pin and a "now". An empty want means the
// check must return no error. Otherwise the error must be of the named kind and fatal, so a
// pinning refusal is final rather than something to retry.
TEST(PinnedCheck, RefusalsInOrderAndBoundaryInstantsAccepted) {
  // The window is one day: from = 1,700,000,000 and to = 1,700,086,400. The boundary cases probe
  // the seconds just inside and just outside it.
  const std::time_t from = 1'700'000'000, to = from + 86400;
  TestCert cert = MakeCert(from, to);
  // This certificate has the same validity window, so it differs from cert only in its key
  // material and therefore in its pin.
  TestCert other = MakeCert(from, to);
  std::vector<core::ByteView> chain = {cert.der};
  struct Case {
    const char* name;
    std::vector<core::ByteView> chain;
    core::ByteView pin;
    std::time_t now;
    core::Error want;  // empty: accepted
  };
  // The refusals come in order: an empty chain, then a pin that does not match, then the validity
  // window. The boundary cases show both ends are inclusive. A prefix of the right pin (31 bytes)
  // is a mismatch, and an extra certificate after a matching first one does not cause a refusal.
  std::vector<Case> cases = {
      {"no certificate", {}, cert.pin, from + 10, dial::ErrNoServerCertificate()},
      {"other certificate", {other.der}, cert.pin, from + 10, dial::ErrCertificateMismatch()},
      {"short pin", chain, core::ByteView(cert.pin).first(31), from + 10,
       dial::ErrCertificateMismatch()},
      {"valid", chain, cert.pin, from + 10, {}},
      {"first valid second", chain, cert.pin, from, {}},
      {"last valid second", chain, cert.pin, to, {}},
      {"one second early", chain, cert.pin, from - 1, dial::ErrCertificateExpired()},
      {"one second late", chain, cert.pin, to + 1, dial::ErrCertificateExpired()},
      {"only the leaf counts", {cert.der, other.der}, cert.pin, from + 10, {}},
  };
  for (auto& c : cases) {
    auto e = dial::checkPinnedCertificate(c.chain, c.pin, c.now);
    // A default core::Error is false, so !c.want selects the cases that must be accepted.
    if (!c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
      continue;
    }
    EXPECT_TRUE(e.is(c.want)) << c.name << ": " << e.text();
    EXPECT_TRUE(core::is_fatal(e)) << c.name;
  }
  // The refusal texts are the messages users see; comparing them here keeps them fixed.
  EXPECT_EQ(dial::ErrNoServerCertificate().text(), "Сервер не прислал сертификат");
  EXPECT_EQ(dial::ErrCertificateMismatch().text(),
            "Сертификат сервера не соответствует этой сборке");
  EXPECT_EQ(dial::ErrCertificateExpired().text(), "Срок действия сертификата истёк");
}

// A server of our own with a chosen certificate and carriers.
struct Server {
  // A failed Listen throws, so the test fails at once instead of dialing an empty address. The
  // address is read before EchoServer takes ownership of the listener.
  explicit Server(const TestCert& cert, bool tcp = true, bool udp = true) {
    link::ListenConfig config;
    config.certificate = cert.Server();
    config.tcp = tcp;
    config.udp = udp;
    auto l = link::Listener::Listen(config);
    if (!l) throw std::runtime_error(l.error().text());
    address = (*l)->Address();
    echo = std::make_unique<EchoServer>(std::move(*l));
  }
  std::string address;
  std::unique_ptr<EchoServer> echo;
};

// Dials TCP and then runs the TLS client with the pinned configuration, both under one five-second
// context. Either failure is returned unchanged, so a pin refusal surfaces as the pinned check's
// own error kind.
core::Result<std::unique_ptr<core::Conn>> tlsOverTcp(const std::string& address,
                                                     core::ByteView pin) {
  auto ctx = core::Context().WithTimeout(5s);
  auto tcp = core::DialTcp(ctx, address);
  if (!tcp) return tcp.error();
  auto tls = link::TlsConn::Client(ctx, std::move(*tcp), dial::pinnedTLS(pin));
  if (!tls) return tls.error();
  return std::unique_ptr<core::Conn>(std::move(*tls));
}

// These are the same refusals as the plain check, but over a real handshake against a server that
// holds the certificate. The validity windows are set relative to the real current time.
TEST(PinnedTls, AgainstOurServer) {
  std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    TestCert cert;
    bool wrong_pin;
    core::Error want;
  };
  std::vector<Case> cases = {
      {"pin matches", testing::MakeValidCert(), false, {}},
      {"pin differs", testing::MakeValidCert(), true, dial::ErrCertificateMismatch()},
      {"expired a second ago", MakeCert(now - 86400, now - 1), false,
       dial::ErrCertificateExpired()},
      {"not valid yet", MakeCert(now + 3600, now + 86400), false, dial::ErrCertificateExpired()},
  };
  for (auto& c : cases) {
    Server server(c.cert);
    // In the wrong-pin case the pin comes from a freshly made certificate, so it cannot match the
    // server's.
    core::Bytes pin = c.wrong_pin ? testing::MakeValidCert().pin : c.cert.pin;
    auto conn = tlsOverTcp(server.address, pin);
    if (!c.want) {
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().text();
      // A write after the handshake shows the connection is usable, not only established.
      ASSERT_TRUE((*conn)->Write(core::as_bytes("x"))) << c.name;
      continue;
    }
    ASSERT_FALSE(conn) << c.name;
    EXPECT_TRUE(conn.error().is(c.want)) << c.name << ": " << conn.error().text();
  }
}

// An empty protocol means the default carrier order; AutoTriesTcpFirst shows "", "auto" and "tcp"
// behave alike.
Options optionsFor(const std::string& address, const std::string& protocol = "") {
  Options o;
  o.Address = address;
  o.Protocol = protocol;
  return o;
}

// One 20-second context covers the whole attempt, including any fallback to a second carrier.
core::Result<ServerConnection> connect(const core::Bytes& pin, const Options& o) {
  return connectTransport(core::Context().WithTimeout(20s), pin, o);
}

TEST(ConnectTransport, SettingChecksComeFirst) {
  auto o = optionsFor("127.0.0.1:1", "quic");
  auto t = connect(core::Bytes(32), o);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrUnknownProtocol()));
  EXPECT_EQ(t.error().text(), "Неизвестный протокол подключения");

  for (const char* p : {"udp", "gre"}) {
    o = optionsFor("127.0.0.1:1", p);
    o.Proxy.Enabled = true;
    t = connect(core::Bytes(32), o);
    ASSERT_FALSE(t) << p;
    EXPECT_EQ(t.error().text(), "Прокси доступен только в режимах TCP/UDP и TCP") << p;
  }

  o = optionsFor("127.0.0.1:1", "gre");
  o.ServerProtocols = {"tcp", "udp"};
  t = connect(core::Bytes(32), o);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "Сервер не поддерживает выбранный протокол");
}

// With both carriers up, "", "auto" and "tcp" all end on TCP, while "udp" goes straight to UDP.
TEST(ConnectTransport, AutoTriesTcpFirst) {
  TestCert cert = testing::MakeValidCert();
  Server server(cert);
  for (const char* p : {"", "auto", "tcp"}) {
    auto t = connect(cert.pin, optionsFor(server.address, p));
    ASSERT_TRUE(t) << p << ": " << t.error().text();
    EXPECT_EQ(t->label(), "TCP") << p;
    ASSERT_TRUE(t->conn->Write(core::as_bytes("x")));
  }
  auto t = connect(cert.pin, optionsFor(server.address, "udp"));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->label(), "UDP");
}

// Only UDP listens, so the default order fails on TCP and continues to UDP.
TEST(ConnectTransport, FallsBackToUdpWhenTcpFails) {
  TestCert cert = testing::MakeValidCert();
  Server server(cert, /*tcp=*/false, /*udp=*/true);
  auto t = connect(cert.pin, optionsFor(server.address));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->label(), "UDP");
  ASSERT_TRUE(t->conn->Write(core::as_bytes("x")));
}

// The server's protocol list leaves only UDP, so TCP is skipped even though it is listening.
TEST(ConnectTransport, ServerProtocolsSkipCarriers) {
  TestCert cert = testing::MakeValidCert();
  Server server(cert);
  auto o = optionsFor(server.address);
  o.ServerProtocols = {"udp"};
  auto t = connect(cert.pin, o);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->label(), "UDP");
  EXPECT_EQ(server.echo->Carriers(), std::vector<std::string>{});  // nothing written yet
}

// A pin mismatch on TCP is fatal and stops the fallback. The short sleep gives any late UDP
// attempt time to appear among the echo server's carriers before the list is checked for being
// empty.
TEST(ConnectTransport, APinFailureStopsTheFallback) {
  TestCert cert = testing::MakeValidCert();
  Server server(cert);
  auto t = connect(testing::MakeValidCert().pin, optionsFor(server.address));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(dial::ErrCertificateMismatch())) << t.error().text();
  EXPECT_EQ(t.error().text(), "Сертификат сервера не соответствует этой сборке");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.echo->Carriers().empty());
}

// With a proxy enabled only TCP is tried. The "TCP: " prefix of the error shows that the failed
// attempt was not followed by a UDP one.
TEST(ConnectTransport, WithAProxyOnlyTcpIsTried) {
  TestCert cert = testing::MakeValidCert();
  Server server(cert);
  auto o = optionsFor(server.address);
  o.Proxy.Enabled = true;
  o.Proxy.Type = "http";
  o.Proxy.Host = "127.0.0.1";
  o.Proxy.Port = "1";  // nothing listens: TCP fails, and UDP would have worked
  auto t = connect(cert.pin, o);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text().rfind("TCP: ", 0), 0u) << t.error().text();
}

// An already cancelled context ends the call with the cancellation error, not with a dial error
// from the closed port.
TEST(ConnectTransport, ACancelledContextEndsTheAttempt) {
  TestCert cert = testing::MakeValidCert();
  auto ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto t = connectTransport(ctx, cert.pin, optionsFor("127.0.0.1:1"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(core::ErrCancelled())) << t.error().text();
}

}  // namespace
}  // namespace velmor::desktop
