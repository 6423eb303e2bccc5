// The update client on Windows: libcurl over GnuTLS, which checks a server's certificate against
// the system's trust store (the ROOT and CA stores that CertOpenSystemStore opens) and its host
// name.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/win32.h"
#include "https_server_windows.h"
#include "installer_fixture.h"
#include "support/temp_dir.h"
#include "updater/http_client.h"
#include "updater/start_installer.h"

namespace velmor::updater {
namespace {

constexpr const char* kBody = R"({"Payload":"","Signature":""})";

std::string besideThisProgram(const std::string& name) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path() / name).string();
}

// A server whose certificate is in the user's ROOT store while the suite runs. Wine reads that
// store once per process, so the certificate is added by another program before anything in
// this one reads it: a global environment is set up before the first test. (Windows itself asks
// the user before a root is added there: this is a suite for Wine.)
class TrustedServer : public ::testing::Environment {
 public:
  static HttpsServer* server() { return server_.get(); }

  void SetUp() override {
    server_ = std::make_unique<HttpsServer>(kBody);
    if (!server_->ready()) return;
    writeFile(dir_ / "root.der",
              std::string(server_->certificateDer().begin(), server_->certificateDer().end()));
    added_ = !runDetached(core::Context(),
                          {besideThisProgram("updater_trust_root.exe"), "add", dir_ / "root.der"});
  }
  void TearDown() override {
    if (added_)
      (void)runDetached(core::Context(),
                        {besideThisProgram("updater_trust_root.exe"), "remove", dir_ / "root.der"});
    server_.reset();
  }
  static bool added() { return added_; }

 private:
  static inline std::unique_ptr<HttpsServer> server_;
  static inline bool added_ = false;
  velmor::testing::TempDir dir_;
};

[[maybe_unused]] ::testing::Environment* const kTrustedServer =
    ::testing::AddGlobalTestEnvironment(new TrustedServer);

std::string urlOf(const HttpsServer& server, const std::string& host) {
  return "https://" + host + ":" + std::to_string(server.port()) + "/ver/velmor/latest.json";
}

TEST(UpdateClientTls, ACertificateInTheSystemsRootStoreIsTrustedForItsName) {
  ASSERT_TRUE(TrustedServer::server() && TrustedServer::server()->ready());
  ASSERT_TRUE(TrustedServer::added()) << "the certificate could not be added to the ROOT store";
  const HttpsServer& server = *TrustedServer::server();

  HttpClient client(ClientSettings{"localhost", {}, {}, kExchangeLimit});
  auto response = client.Get(core::Context(), urlOf(server, "localhost"), 64);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), kBody);

  // The same trusted certificate reached by another name fails the host name check.
  HttpClient byAddress(ClientSettings{"127.0.0.1", {}, {}, kExchangeLimit});
  EXPECT_FALSE(byAddress.Get(core::Context(), urlOf(server, "127.0.0.1"), 64));
}

TEST(UpdateClientTls, ACertificateTheSystemDoesNotTrustIsRefused) {
  HttpsServer server(kBody);
  ASSERT_TRUE(server.ready());
  HttpClient client(ClientSettings{"localhost", {}, {}, kExchangeLimit});
  auto response = client.Get(core::Context(), urlOf(server, "localhost"), 64);
  ASSERT_FALSE(response) << "status " << response->status;
  EXPECT_NE(response.error().text().find("https://localhost:"), std::string::npos)
      << response.error().text();
}

}  // namespace
}  // namespace velmor::updater
