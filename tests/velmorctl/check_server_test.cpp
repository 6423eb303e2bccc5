// velmorctl check-server as a person runs it, against a server of the link module on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/bytes.h"
#include "link/listener.h"
#include "program.h"
#include "support/echo_server.h"
#include "support/raw_socket.h"
#include "support/test_cert.h"

namespace velmor::velmorctl {
namespace {

using testing::ProgramRun;
using testing::RunProgram;
using testing::VelmorctlPath;

// Serves an echo server behind a link listener on loopback, using the test certificate, and writes
// a deployment file whose fingerprint is that certificate's hex-encoded pin, so check-server can
// both reach and verify it.
class CheckServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link::ListenConfig config;
    config.certificate = cert_.Server();
    // GRE is offered only where raw sockets can be opened; gre_ keeps that answer so the GRE case
    // can be skipped elsewhere.
    config.gre = velmor::testing::CanOpenRawSockets();
    gre_ = config.gre;
    auto l = link::Listener::Listen(config);
    ASSERT_TRUE(l) << l.error().text();
    address_ = (*l)->Address();
    server_ = std::make_unique<velmor::testing::EchoServer>(std::move(*l));
    writeDeployment(core::hex_encode(cert_.pin));
  }

  void writeDeployment(const std::string& fingerprint) {
    std::filesystem::create_directories(root_.path() + "/Orvantis");
    auto path = root_.Write("Orvantis/deployment.json",
                            "{\"Address\":\"" + address_ + "\",\"Fingerprint\":\"" + fingerprint +
                                "\",\"Key\":\"0123456789abcdef0123456789abcdef\"}");
    ::chmod(path.c_str(), 0600);
  }

  ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "check-server");
    // ProgramData leads the run to the deployment file under root_, and LANGUAGE=en fixes the
    // language of the expected messages.
    return RunProgram(VelmorctlPath(), args, {"ProgramData=" + root_.path(), "LANGUAGE=en"}, "",
                      scratch_.path());
  }

  velmor::testing::TestCert cert_ = velmor::testing::MakeValidCert();
  velmor::testing::TempDir root_, scratch_;
  std::string address_;
  bool gre_ = false;
  std::unique_ptr<velmor::testing::EchoServer> server_;
};

TEST_F(CheckServerTest, TellsWhichCarrierWorked) {
  struct Case {
    const char* protocol;
    const char* label;
  };
  for (auto c : {Case{"auto", "TCP"}, Case{"tcp", "TCP"}, Case{"udp", "UDP"}, Case{"gre", "GRE"}}) {
    if (std::string(c.protocol) == "gre" && !gre_) continue;
    ProgramRun r = run({"--protocol", c.protocol});
    EXPECT_EQ(r.status, 0) << c.protocol << ": " << r.err;
    // The report must start with the address, a colon and the carrier's label, and give a time in
    // ms; auto is expected to settle on TCP against this server.
    EXPECT_EQ(r.out.rfind(address_ + ": " + c.label + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" ms\n"), std::string::npos) << r.out;
  }
}

TEST_F(CheckServerTest, ExplainsFailuresInTheUsersLanguage) {
  ProgramRun unknown = run({"--protocol", "quic"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "velmorctl: " + address_ + ": Unknown connection protocol\n");

  // A second certificate has a pin of its own, so the stored fingerprint no longer matches the
  // running server.
  writeDeployment(core::hex_encode(velmor::testing::MakeValidCert().pin));
  ProgramRun pin = run({});
  EXPECT_EQ(pin.status, 1);
  EXPECT_EQ(pin.err, "velmorctl: " + address_ + ": Server certificate does not match this build\n");

  // --server overrides the deployment address; only the prefix up to the carrier name is checked.
  ProgramRun closed = run({"--server", "127.0.0.1:1", "--protocol", "tcp"});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err.rfind("velmorctl: 127.0.0.1:1: TCP: ", 0), 0u) << closed.err;
}

TEST_F(CheckServerTest, NeedsThePinnedCertificate) {
  // An empty fingerprint must still fail with a velmorctl error; its wording is not fixed.
  writeDeployment("");
  ProgramRun r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("velmorctl: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmor::velmorctl
