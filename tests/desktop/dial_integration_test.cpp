// Server dialing through real outside parts: squid as the HTTP CONNECT proxy, dante as the
// SOCKS5 proxy, and gnutls-serv and openssl s_server as foreign TLS servers, all started by the
// tests on loopback (gnutls-serv, which cannot be told to listen on loopback only, in a network
// namespace of its own).
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/net.h"
#include "desktop/connect_transport.h"
#include "dial/pinned_tls.h"
#include "dial/proxy_errors.h"
#include "link/listener.h"
#include "link/tls_conn.h"
#include "support/daemon.h"
#include "support/echo_server.h"
#include "support/netns.h"
#include "support/test_cert.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::TestCert;

// Our own server, TLS over TCP only.
struct OwnServer {
  // Listens with the test certificate and UDP off, so only TCP can reach it, and hands the
  // listener to an echo server. A constructor cannot return a Result, so a listen failure is
  // thrown and fails the fixture's construction.
  explicit OwnServer(const TestCert& cert) {
    link::ListenConfig config;
    config.certificate = cert.Server();
    config.udp = false;
    auto l = link::Listener::Listen(config);
    if (!l) throw std::runtime_error(l.error().text());
    address = (*l)->Address();
    // Kept apart from the address so the squid rule can refuse CONNECT to exactly this port.
    port = (*l)->Port();
    echo = std::make_unique<testing::EchoServer>(std::move(*l));
  }
  std::string address;
  std::uint16_t port;
  std::unique_ptr<testing::EchoServer> echo;
};

// Dials the server through the given proxy with protocol "auto" under a 20-second deadline.
core::Result<ServerConnection> connectVia(const std::string& server,
                                          const dial::ProxySettings& proxy,
                                          const core::Bytes& pin) {
  Options o;
  o.Address = server;
  o.Protocol = "auto";
  o.Proxy = proxy;
  return connectTransport(core::Context().WithTimeout(20s), pin, o);
}

// Passes only a TCP transport that echoes: four bytes written must come back within five seconds,
// so a tunnel that opens but carries no data still fails.
void expectWorks(core::Result<ServerConnection>& t) {
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->label(), "TCP");
  ASSERT_TRUE(t->conn->Write(core::as_bytes("ping")));
  std::uint8_t buf[4];
  t->conn->SetReadDeadline(core::Clock::now() + 5s);
  // ReadFull returns an Error that is empty on success and needs all four bytes.
  ASSERT_FALSE(core::ReadFull(*t->conn, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
}

class ProxyTest : public ::testing::Test {
 protected:
  // The type string goes into every setting built by proxy(); port_ stays empty until a subclass
  // has started its daemon.
  explicit ProxyTest(std::string type) : type_(std::move(type)) {}
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);  // the proxies drop privileges and still read it
  }
  // The settings that lead through the proxy this test started on port_.
  dial::ProxySettings proxy(std::string user = "", std::string password = "") {
    dial::ProxySettings p;
    p.Enabled = true;
    p.Type = type_;
    p.Host = "127.0.0.1";
    p.Port = port_;
    p.Username = std::move(user);
    p.Password = std::move(password);
    return p;
  }

  std::string type_;
  std::string port_;
  testing::TempDir dir_;
  TestCert cert_ = testing::MakeValidCert();
  // Declared after cert_, so the server is built from a certificate that already exists;
  // reordering these members would break that.
  OwnServer server_{cert_};
};

// --- squid ---------------------------------------------------------------------------------

class SquidTest : public ProxyTest {
 protected:
  SquidTest() : ProxyTest("http") {}
  // auth: require alice/secret. deny_port: refuse CONNECT to that port.
  void startSquid(bool auth, std::uint16_t deny_port = 0) {
    if (::access("/usr/sbin/squid", X_OK) != 0) GTEST_SKIP() << "squid is not installed";
    port_ = testing::FreePort();
    std::string conf = "http_port 127.0.0.1:" + port_ +
                       "\npid_filename none\ncache_log /dev/null\naccess_log none\n"
                       "cache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
                       "acl CONNECT method CONNECT\n";
    // A deny_port of 0 adds no refusing rule.
    if (deny_port)
      conf +=
          "acl blocked port " + std::to_string(deny_port) + "\nhttp_access deny CONNECT blocked\n";
    if (auth) {
      // "secret" hashed with openssl passwd -apr1.
      dir_.Write("passwd", "alice:$apr1$velmor$rUdyQ7c.gQuhrcPcd/n4j/\n");
      ::chmod((dir_.path() + "/passwd").c_str(), 0644);
      conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir_.path() +
              "/passwd\nacl authed proxy_auth REQUIRED\nhttp_access allow CONNECT authed\n";
    } else {
      conf += "http_access allow CONNECT\n";
    }
    // The final deny means only the CONNECT rules above let traffic through.
    conf += "http_access deny all\n";
    auto path = dir_.Write("squid.conf", conf);
    ::chmod(path.c_str(), 0644);
    squid_ = std::make_unique<Daemon>(std::vector<std::string>{"squid", "-N", "-f", path},
                                      dir_.path() + "/squid.log");
    ASSERT_TRUE(squid_->started());
    // Waits until the port accepts TCP; on failure the daemon log is printed.
    ASSERT_TRUE(testing::WaitForTcp("127.0.0.1:" + port_)) << squid_->Log();
  }

  std::unique_ptr<Daemon> squid_;
};

TEST_F(SquidTest, TunnelsWithoutAuthentication) {
  startSquid(false);
  auto t = connectVia(server_.address, proxy(), cert_.pin);
  expectWorks(t);
}

TEST_F(SquidTest, BasicAuthentication) {
  startSquid(true);
  auto good = connectVia(server_.address, proxy("alice", "secret"), cert_.pin);
  expectWorks(good);
  // No credentials and a wrong password must both give the same proxy-authentication error, in
  // text and in kind.
  for (auto [user, password] : {std::pair{"", ""}, std::pair{"alice", "wrong"}}) {
    auto t = connectVia(server_.address, proxy(user, password), cert_.pin);
    ASSERT_FALSE(t) << user << "/" << password;
    EXPECT_EQ(t.error().text(), "TCP: Ошибка авторизации прокси");
    EXPECT_TRUE(t.error().is(dial::ErrProxyAuth()));
  }
}

TEST_F(SquidTest, ARefusingRuleRejectsTheTunnel) {
  // Refusing CONNECT to the server's port must be reported as a rejection, not as an
  // authentication error.
  startSquid(false, server_.port);
  auto t = connectVia(server_.address, proxy(), cert_.pin);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "TCP: Прокси отклонил соединение");
}

TEST_F(SquidTest, APinMismatchThroughTheProxyIsFatal) {
  startSquid(false);
  // A fresh certificate's pin differs from the server's, so the check inside the tunnel fails and
  // must come back as certificate mismatch, not as a proxy error.
  auto t = connectVia(server_.address, proxy(), testing::MakeValidCert().pin);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(dial::ErrCertificateMismatch())) << t.error().text();
}

// --- dante ---------------------------------------------------------------------------------

// A system account for dante's username method, removed again at the end.
class TempUser {
 public:
  // The process id modulo 100000 keeps the name short and distinct between concurrent runs.
  TempUser() : name_("vlsocks" + std::to_string(::getpid() % 100000)) {
    // ok only when both creating the account and setting its password succeeded; the destructor
    // deletes the account either way.
    ok_ = testing::Shell("useradd -M -N -s /usr/sbin/nologin " + name_) == 0 &&
          testing::Shell("echo '" + name_ + ":s3cret-pw' | chpasswd") == 0;
  }
  ~TempUser() { testing::Shell("userdel " + name_); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

class DanteTest : public ProxyTest {
 protected:
  DanteTest() : ProxyTest("socks5") {}
  // method becomes the socksmethod value, "none" or "username" in these tests.
  void startDante(const std::string& method) {
    if (::access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "dante is not installed";
    port_ = testing::FreePort();
    // Listens and goes out on loopback, and passes connect requests from loopback clients to any
    // address.
    std::string conf = "logoutput: " + dir_.path() +
                       "/danted.log\ninternal: 127.0.0.1 port = " + port_ +
                       "\nexternal: 127.0.0.1\nsocksmethod: " + method +
                       "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    auto path = dir_.Write("danted.conf", conf);
    dante_ = std::make_unique<Daemon>(std::vector<std::string>{"danted", "-N", "1", "-f", path,
                                                               "-p", dir_.path() + "/danted.pid"},
                                      dir_.path() + "/danted.out");
    ASSERT_TRUE(dante_->started());
    ASSERT_TRUE(testing::WaitForTcp("127.0.0.1:" + port_)) << dante_->Log();
  }

  std::unique_ptr<Daemon> dante_;
};

TEST_F(DanteTest, NoAuthentication) {
  startDante("none");
  auto t = connectVia(server_.address, proxy(), cert_.pin);
  expectWorks(t);
}

TEST_F(DanteTest, UsernameAndPassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "dante checks system accounts: making one needs root";
  TempUser user;
  if (!user.ok()) GTEST_SKIP() << "could not create a temporary account";
  startDante("username");
  auto good = connectVia(server_.address, proxy(user.name(), "s3cret-pw"), cert_.pin);
  expectWorks(good);

  // A wrong password for an existing account gives the same error text as missing credentials.
  auto refused = connectVia(server_.address, proxy(user.name(), "wrong"), cert_.pin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "TCP: Ошибка авторизации прокси");
  // No credentials offered to a proxy that wants them: it answers "no acceptable method".
  auto none = connectVia(server_.address, proxy(), cert_.pin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "TCP: Ошибка авторизации прокси");
}

TEST_F(DanteTest, AClosedServerPortIsRejected) {
  startDante("none");
  // Nothing listens on a fresh free port, so the proxy's own connect fails and the client must
  // report the proxy's rejection.
  auto t = connectVia("127.0.0.1:" + testing::FreePort(), proxy(), cert_.pin);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "TCP: Прокси отклонил соединение");
}

// --- foreign TLS servers -------------------------------------------------------------------

class ForeignTlsTest : public ::testing::Test {
 protected:
  // Runs openssl s_server on loopback with the certificate and extra options.
  std::string startOpenssl(const TestCert& cert, std::vector<std::string> extra) {
    // Each call takes a new port and rewrites cert.pem and key.pem in the shared directory.
    std::string port = testing::FreePort();
    auto c = dir_.Write("cert.pem", cert.cert_pem);
    auto k = dir_.Write("key.pem", cert.key_pem);
    std::vector<std::string> argv = {
        "openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", c, "-key", k, "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Daemon>(argv, dir_.path() + "/server.log");
    // EXPECT rather than ASSERT because the function returns a value; the failure is recorded and
    // the address is still returned.
    EXPECT_TRUE(testing::WaitForTcp("127.0.0.1:" + port)) << server_->Log();
    return "127.0.0.1:" + port;
  }

  // A plain TCP dial, then a TLS client handshake checked against the pin, both under one
  // 10-second context; returns an empty error on success or the first failure.
  static core::Error handshake(const std::string& address, core::ByteView pin) {
    auto ctx = core::Context().WithTimeout(10s);
    auto tcp = core::DialTcp(ctx, address);
    if (!tcp) return tcp.error();
    auto tls = link::TlsConn::Client(ctx, std::move(*tcp), dial::pinnedTLS(pin));
    return tls ? core::Error() : tls.error();
  }

  testing::TempDir dir_;
  std::unique_ptr<Daemon> server_;
};

TEST_F(ForeignTlsTest, OpensslServer) {
  // Read once, so the validity windows of the rows are fixed relative to each other.
  std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    TestCert cert;
    bool wrong_pin;
    std::vector<std::string> options;
    core::Error want;  // empty: accepted
  };
  // Both date rows must give ErrCertificateExpired: one ended a second before the test began, the
  // other starts ten minutes later.
  std::vector<Case> cases = {
      {"pin matches", testing::MakeValidCert(), false, {"-tls1_3"}, {}},
      {"pin differs", testing::MakeValidCert(), true, {"-tls1_3"}, dial::ErrCertificateMismatch()},
      {"expired a second ago",
       testing::MakeCert(now - 86400, now - 1),
       false,
       {"-tls1_3"},
       dial::ErrCertificateExpired()},
      {"not valid yet",
       testing::MakeCert(now + 600, now + 86400),
       false,
       {"-tls1_3"},
       dial::ErrCertificateExpired()},
  };
  for (auto& c : cases) {
    auto address = startOpenssl(c.cert, c.options);
    // wrong_pin handshakes with the pin of a newly made certificate instead of the server's.
    auto e = handshake(address, c.wrong_pin ? testing::MakeValidCert().pin : c.cert.pin);
    if (!c.want)
      EXPECT_FALSE(e) << c.name << ": " << e.text() << "\n" << server_->Log();
    else
      EXPECT_TRUE(e.is(c.want)) << c.name << ": " << e.text();
    // Stops this row's server before the next row rewrites the files and starts another.
    server_.reset();
  }
}

TEST_F(ForeignTlsTest, ATls12OnlyServerIsRefusedWithoutAFatalError) {
  TestCert cert = testing::MakeValidCert();
  auto address = startOpenssl(cert, {"-tls1_2"});
  auto e = handshake(address, cert.pin);
  ASSERT_TRUE(e);
  EXPECT_FALSE(core::is_fatal(e)) << e.text();
  // rfind with position 0 only matches at the start, so this checks the text begins with that
  // prefix.
  EXPECT_EQ(e.text().rfind("tls handshake: ", 0), 0u) << e.text();
}

TEST_F(ForeignTlsTest, GnutlsServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "gnutls-serv runs in a network namespace: needs root";
  testing::NamespacePair nets(78);
  if (!nets.ok()) GTEST_SKIP() << "could not create network namespaces";
  TestCert cert = testing::MakeValidCert();
  auto c = dir_.Write("cert.pem", cert.cert_pem);
  auto k = dir_.Write("key.pem", cert.key_pem);
  // A fixed port is usable because the server has namespace a to itself.
  Daemon server({"ip", "netns", "exec", nets.a(), "gnutls-serv", "-p", "4443", "--x509certfile", c,
                 "--x509keyfile", k, "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
                dir_.path() + "/gnutls.log");
  std::string address = nets.addr_a() + ":4443";
  // matched starts as ErrClosed, so it still reads as a failure if the lambda never ran;
  // mismatched starts empty.
  core::Error matched = core::ErrClosed(), mismatched;
  // The handshakes run from namespace b; an ASSERT inside the lambda leaves only the lambda, so
  // results are checked after it returns.
  ASSERT_TRUE(testing::NamespacePair::RunIn(nets.b(), [&] {
    ASSERT_TRUE(testing::WaitForTcp(address)) << server.Log();
    matched = handshake(address, cert.pin);
    mismatched = handshake(address, testing::MakeValidCert().pin);
  }));
  EXPECT_FALSE(matched) << matched.text();
  EXPECT_TRUE(mismatched.is(dial::ErrCertificateMismatch())) << mismatched.text();
}

// Every carrier failed: the last one's failure is returned with its label.
TEST(ConnectTransportFallback, TheLastFailureCarriesItsLabel) {
  Options o;
  o.Address = "127.0.0.1:" + testing::FreePort();  // nothing on TCP, no answer on UDP
  o.ServerProtocols = {"tcp", "udp"};
  // The 32 zero bytes serve as the pin; no server answers, so no carrier reaches the pin check.
  auto t = connectTransport(core::Context().WithTimeout(20s), core::Bytes(32), o);
  ASSERT_FALSE(t);
  // TCP is tried first and UDP last, so the returned error is the UDP one, prefixed with its
  // label.
  EXPECT_EQ(t.error().text(), "UDP: quic: handshake timed out");
}

}  // namespace
}  // namespace velmor::desktop
