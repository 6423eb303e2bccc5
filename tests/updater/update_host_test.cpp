// The update check against a real HTTPS update host (nginx) in a sandbox of the test's own,
// trusted through the platform's usual certificate check with a test authority: a newer
// release is fetched and kept, and every fault ends with its error and no file left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/file.h"
#include "dial/proxy_settings.h"
#include "release_key.h"
#include "settings/deployment.h"
#include "settings/preferences.h"
#include "support/daemon.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "updater/check.h"
#include "updater/errors.h"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReleaseKey;

// The running version given to the check: a release equal to or older than it gives "no newer
// release".
constexpr std::string_view kOwn = "0.8.8";
// Manifest URLs are built from this base, which has no port.
const std::string kBase = "https://updates.velmor.test";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 5000 bytes, each below 251 and not all alike, standing in for an installer body.
std::string installerBytes() {
  std::string out;
  for (int i = 0; i < 5000; ++i) out += static_cast<char>((i * 7919) % 251);
  return out;
}

// The sandbox and the update host, made once per process and kept until it ends: the sandbox
// cannot be left again.
struct SharedHost {
  SharedHost() {
    ::chmod(scratch.path().c_str(), 0755);  // squid reads its configuration as another user
    // Certificates come first because the sandbox needs ca.pem. The server starts only after the
    // process is inside the sandbox, and any failure stays in failure for every test to report.
    failure = testing::makeCertificates(scratch.path());
    if (failure.empty())
      failure = testing::enterSandbox(scratch.path(), readText(scratch / "ca.pem"));
    if (!failure.empty()) return;
    server = std::make_unique<testing::UpdateServer>(scratch.path());
    failure = server->failure();
  }
  velmor::testing::TempDir scratch;
  std::unique_ptr<testing::UpdateServer> server;
  std::string failure;
};

SharedHost& sharedHost() {
  // Built on first use and shared by all tests in the process.
  static SharedHost host;
  return host;
}

class UpdateHostTest : public ::testing::Test {
 protected:
  // Every test gets a fresh data root, so download folders never carry over. installer.run is put
  // back because fault cases may change what is served.
  void SetUp() override {
    if (!sharedHost().failure.empty()) GTEST_SKIP() << sharedHost().failure;
    server_ = sharedHost().server.get();
    ::setenv("ProgramData", data_.path().c_str(), 1);
    server_->put("/ver/velmor/installer.run", installer_);
  }
  void TearDown() override { ::unsetenv("ProgramData"); }

 public:
  const ReleaseKey& key() const { return key_; }

  // The digest and size always describe installer_; fault cases alter the copy they get back.
  Manifest manifest(const std::string& version = "1.0.0",
                    const std::string& path = "/ver/velmor/installer.run") const {
    return Manifest{version, kBase + path,
                    core::hex_encode(core::sha256(core::as_bytes(installer_))),
                    static_cast<std::int64_t>(installer_.size())};
  }
  void publish(const std::string& document) const {
    server_->put("/ver/velmor/latest.json", document);
  }
  // Signs the manifest with key_, the key that check verifies against.
  void publish(const Manifest& m) const { publish(key_.envelope(m)); }
  void unpublish() const { server_->remove("/ver/velmor/latest.json"); }

 protected:
  // A client for the given host and proxy, limited by kExchangeLimit. It verifies against key_'s
  // public key with kOwn as the current version and has 60 s to finish.
  core::Result<std::string> check(const dial::ProxySettings& proxy = {},
                                  std::string host = testing::kUpdateHost,
                                  const Confirm& confirm = {}) const {
    HttpClient client(ClientSettings{std::move(host), proxy, {}, kExchangeLimit});
    return checkConfirmed(core::Context().WithTimeout(60s), client, key_.publicKey(), kOwn,
                          confirm);
  }

  // Every file under the download directory.
  std::vector<std::string> leftovers() const {
    // File names only, recursively; when the download folder does not exist, the error goes to ec
    // and the list is empty.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(downloadDirectory(), ec))
      out.push_back(entry.path().filename());
    return out;
  }

  // The path must be Velmor-Setup-<version>.run under the data root. It must hold the served bytes
  // and be the only file there, and the download folder's mode must be exactly 0700.
  void expectInstalled(const core::Result<std::string>& path, const std::string& version) const {
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, data_.path() + "/Orvantis/updates/Velmor-Setup-" + version + ".run");
    EXPECT_EQ(readText(*path), installer_);
    EXPECT_EQ(leftovers(), std::vector<std::string>{fs::path(*path).filename()});
    struct stat st {};
    ASSERT_EQ(::stat(downloadDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  testing::UpdateServer* server_ = nullptr;

  velmor::testing::TempDir data_;
  ReleaseKey key_;
  std::string installer_ = installerBytes();
};

TEST_F(UpdateHostTest, ANewerReleaseIsFetchedVerifiedAndKept) {
  publish(manifest("1.0.0"));
  std::string asked;
  // The confirm callback receives the offered version before anything is downloaded.
  auto path = check({}, testing::kUpdateHost, [&](const std::string& version) {
    asked = version;
    return true;
  });
  expectInstalled(path, "1.0.0");
  EXPECT_EQ(asked, "1.0.0");
}

TEST_F(UpdateHostTest, ThreeRedirectsOnTheUpdateHostAreFollowed) {
  // hop1 leads to hop2, hop3 and then installer.run, three redirects in all.
  publish(manifest("1.0.0", "/ver/velmor/hop1"));
  expectInstalled(check(), "1.0.0");
}

TEST_F(UpdateHostTest, ASecondDownloadOfTheSameVersionReplacesTheFirst) {
  publish(manifest("1.0.0"));
  // The second download overwrites the first; expectInstalled still finds exactly one file.
  expectInstalled(check(), "1.0.0");
  expectInstalled(check(), "1.0.0");
}

// name labels the case; arrange changes what the host serves; error is the exact text check must
// return.
struct Fault {
  const char* name;
  std::function<void(UpdateHostTest&)> arrange;
  std::string error;
};

class UpdateHostFaultTest : public UpdateHostTest, public ::testing::WithParamInterface<Fault> {};

// Every fault must fail with its own text and leave nothing in the download folder.
TEST_P(UpdateHostFaultTest, EndsWithItsErrorAndNoFile) {
  GetParam().arrange(*this);
  auto path = check();
  ASSERT_FALSE(path) << GetParam().name;
  EXPECT_EQ(path.error().text(), GetParam().error) << GetParam().name;
  EXPECT_TRUE(leftovers().empty()) << GetParam().name;
}

Manifest withURL(UpdateHostTest& t, const std::string& url) {
  Manifest m = t.manifest();
  m.URL = url;
  return m;
}

const Fault kFaults[] = {
    {"wrong signature",
     [](UpdateHostTest& t) {
       // The 13 characters of "Signature":" are skipped to reach the signature's first character.
       // That character is swapped between A and B, so the signature differs in one place.
       std::string doc = t.key().envelope(t.manifest());
       const auto at = doc.find("\"Signature\":\"") + 13;
       doc[at] = doc[at] == 'A' ? 'B' : 'A';
       t.publish(doc);
     },
     "invalid update signature"},
    {"foreign key", [](UpdateHostTest& t) { t.publish(ReleaseKey(0x17).envelope(t.manifest())); },
     "invalid update signature"},
    {"equal version", [](UpdateHostTest& t) { t.publish(t.manifest("0.8.8")); },
     "no newer release"},
    {"older version", [](UpdateHostTest& t) { t.publish(t.manifest("0.8.7")); },
     "no newer release"},
    {"installer on another host",
     [](UpdateHostTest& t) {
       // A URL naming the other host is rejected as metadata before any download.
       t.publish(withURL(t, "https://other.velmor.test/ver/velmor/installer.run"));
     },
     "invalid update metadata"},
    {"a port in the address",
     [](UpdateHostTest& t) {
       // An explicit port, even the default 443, makes the URL invalid.
       t.publish(withURL(t, "https://updates.velmor.test:443/ver/velmor/installer.run"));
     },
     "invalid update metadata"},
    {"dot dot in the path",
     [](UpdateHostTest& t) {
       // A ".." segment is rejected even though it resolves back to the same folder.
       t.publish(withURL(t, "https://updates.velmor.test/ver/velmor/../velmor/installer.run"));
     },
     "invalid update metadata"},
    {"redirect to http",
     [](UpdateHostTest& t) { t.publish(t.manifest("1.0.0", "/ver/velmor/to-http")); },
     "update redirect denied"},
    {"redirect to another host",
     [](UpdateHostTest& t) { t.publish(t.manifest("1.0.0", "/ver/velmor/to-other-host")); },
     "update redirect denied"},
    {"redirect to the host with a port",
     [](UpdateHostTest& t) { t.publish(t.manifest("1.0.0", "/ver/velmor/to-port")); },
     "update redirect denied"},
    {"a fourth redirect",
     [](UpdateHostTest& t) { t.publish(t.manifest("1.0.0", "/ver/velmor/hop0")); },
     "update redirect denied"},
    {"installer not found",
     [](UpdateHostTest& t) { t.publish(t.manifest("1.0.0", "/ver/velmor/missing.run")); },
     "update HTTP status"},
    {"manifest not found", [](UpdateHostTest& t) { t.unpublish(); }, "update HTTP status"},
    {"installer one byte over",
     [](UpdateHostTest& t) {
       // The declared size is one byte below the body, so the body overruns it and the download is
       // too large.
       Manifest m = t.manifest();
       m.Size -= 1;
       t.publish(m);
     },
     "update too large"},
    {"installer one byte short",
     [](UpdateHostTest& t) {
       // The declared size is one byte above the body, so the body ends early and its digest does
       // not match.
       Manifest m = t.manifest();
       m.Size += 1;
       t.publish(m);
     },
     "update hash mismatch"},
    {"digest mismatch",
     [](UpdateHostTest& t) {
       Manifest m = t.manifest();
       // The size is right, but the digest belongs to other bytes.
       m.SHA256 = core::hex_encode(core::sha256(core::as_bytes("another installer")));
       t.publish(m);
     },
     "update hash mismatch"},
    {"manifest of 16385 bytes",
     [](UpdateHostTest& t) {
       // Spaces are inserted before the document's final character until the length is exactly
       // 16385. For example, a 400-byte envelope gets 15985 spaces.
       std::string doc = t.key().envelope(t.manifest());
       doc.insert(doc.size() - 1, std::string(16385 - doc.size(), ' '));
       t.publish(doc);
     },
     "update too large"},
};

// Test names may hold only letters, digits and underscores, so every other character becomes '_';
// for example, "dot dot in the path" becomes dot_dot_in_the_path.
INSTANTIATE_TEST_SUITE_P(Faults, UpdateHostFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A declined confirm returns ErrUpdateDeclined. The access log since logBefore has no
// installer.run request, which shows the installer was never fetched.
TEST_F(UpdateHostTest, DeclinedLeavesNoFile) {
  publish(manifest("1.0.0"));
  const std::size_t logBefore = server_->accessLog().size();
  auto path = check({}, testing::kUpdateHost, [](const std::string&) { return false; });
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(ErrUpdateDeclined()));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(server_->accessLog().substr(logBefore).find("installer.run"), std::string::npos);
}

TEST_F(UpdateHostTest, NoInstallerIsKeptInADataRootAnotherUserCanChange) {
  // The data root of an ordinary user (nobody): root's installer there could be swapped
  // between its check and its start.
  ASSERT_EQ(::chown(data_.path().c_str(), 65534, 65534), 0);
  publish(manifest("1.0.0"));
  auto path = check();
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find("untrusted path " + data_.path() + ": owned by user 65534"),
            std::string::npos)
      << path.error().text();
  // Not even the Orvantis folder is created when the data root is refused.
  EXPECT_FALSE(fs::exists(data_.path() + "/Orvantis"));
}

TEST_F(UpdateHostTest, TheCertificateMustNameTheHost) {
  // wrongname's certificate comes from the trusted CA but does not name the host. The error must
  // begin with the Get of the manifest URL, so the failure happens before any manifest is read.
  auto path = check({}, testing::kWrongNameHost);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text().rfind(
                "Get \"https://wrongname.velmor.test/ver/velmor/latest.json\": ", 0),
            0u)
      << path.error().text();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateHostTest, TheCertificateMustComeFromATrustedAuthority) {
  // The self-signed certificate names the host but chains to no trusted authority.
  auto path = check({}, testing::kUntrustedHost);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text().rfind(
                "Get \"https://untrusted.velmor.test/ver/velmor/latest.json\": ", 0),
            0u)
      << path.error().text();
}

// --- the check with this machine's settings, and the user's proxy ----------------------------

class ConfiguredCheckTest : public UpdateHostTest {
 protected:
  // The Orvantis folder is created with 0700 and the settings are written atomically with 0600,
  // where DeploymentSettingsPath points.
  void writeDeployment(const std::string& json) const {
    ASSERT_FALSE(core::MakeDirectories(data_.path() + "/Orvantis", 0700));
    ASSERT_FALSE(core::WriteFileAtomic(settings::DeploymentSettingsPath(), core::as_bytes(json),
                                       0600, "deployment-"));
  }
  void deployHere() const {
    // The key is padded with a leading space and an escaped newline; the check still succeeds with
    // it.
    writeDeployment(R"({"UpdateHost":"updates.velmor.test","UpdateKey":" )" + key_.publicKeyText() +
                    R"(\n"})");
  }
  void writeProxy(bool bypassLocal) const {
    ASSERT_FALSE(core::MakeDirectories(core::DirName(settings::prefPath()), 0700));
    const std::string json = R"({"Proxy":{"Enabled":true,"Type":"http","Host":"127.0.0.1",)"
                             R"("Port":"3128","BypassLocal":)" +
                             std::string(bypassLocal ? "true" : "false") + "}}";
    ASSERT_FALSE(core::WriteFileAtomic(settings::prefPath(), core::as_bytes(json), 0600, "p-"));
  }
  // squid on 127.0.0.1:3128 of the sandbox, letting tunnels through or refusing them all.
  void startSquid(bool allow) {
    if (::access("/usr/sbin/squid", X_OK) != 0) GTEST_SKIP() << "squid is not installed";
    const std::string dir = sharedHost().scratch.path();
    const std::string conf = dir + "/squid-" + (allow ? "allow" : "deny") + ".conf";
    // Only CONNECT is allowed, and only when allow is set; every other request is denied, so with
    // allow false every tunnel is refused.
    std::ofstream(conf) << "http_port 127.0.0.1:3128\npid_filename none\ncache_log /dev/null\n"
                           "access_log none\ncache deny all\ncache_mem 8 MB\n"
                           "shutdown_lifetime 0 seconds\nacl CONNECT method CONNECT\n"
                        << (allow ? "http_access allow CONNECT\n" : "") << "http_access deny all\n";
    ::chmod(conf.c_str(), 0644);
    squid_ = std::make_unique<velmor::testing::Daemon>(
        std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", conf}, dir + "/squid.log");
    ASSERT_TRUE(squid_->started());
    ASSERT_TRUE(velmor::testing::WaitForTcp("127.0.0.1:3128")) << squid_->Log();
  }
  void TearDown() override {
    // squid is stopped before the base class clears ProgramData.
    if (squid_) squid_->Stop();
    UpdateHostTest::TearDown();
  }
  core::Result<std::string> checkHere() const {
    // checkConfigured reads the deployment settings and preferences itself; this passes only a 60
    // s timeout.
    return checkConfigured(core::Context().WithTimeout(60s));
  }

  std::unique_ptr<velmor::testing::Daemon> squid_;
};

TEST_F(ConfiguredCheckTest, UsesTheDeploymentsUpdateHostAndKey) {
  deployHere();
  publish(manifest("999.0.0"));
  expectInstalled(checkHere(), "999.0.0");
}

TEST_F(ConfiguredCheckTest, NoUpdateHostNoCheck) {
  // With no deployment file there is no host, so no request is made.
  auto path = checkHere();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(ErrNoUpdateHost()));
  // A host with a port is rejected as a setting, and a key that is not base64 fails when it is
  // decoded.
  writeDeployment(R"({"UpdateHost":"updates.velmor.test:443","UpdateKey":")" +
                  key_.publicKeyText() + R"("})");
  EXPECT_EQ(checkHere().error().text(), "invalid update host setting");
  writeDeployment(R"({"UpdateHost":"updates.velmor.test","UpdateKey":"not base64"})");
  EXPECT_EQ(checkHere().error().text().rfind("update key: illegal base64 data", 0), 0u);
}

TEST_F(ConfiguredCheckTest, ThroughTheUsersProxy) {
  // squid allows the tunnel, so the download travels through the proxy from preferences.
  startSquid(true);
  deployHere();
  writeProxy(false);
  publish(manifest("999.0.0"));
  expectInstalled(checkHere(), "999.0.0");
}

TEST_F(ConfiguredCheckTest, ARefusingProxyFailsTheCheck) {
  startSquid(false);
  deployHere();
  writeProxy(false);
  publish(manifest("999.0.0"));
  auto path = checkHere();
  ASSERT_FALSE(path);
  EXPECT_EQ(
      path.error().text().rfind("Get \"https://updates.velmor.test/ver/velmor/latest.json\": ", 0),
      0u)
      << path.error().text();
  // squid's refusal of the CONNECT shows up as 403 in the error.
  EXPECT_NE(path.error().text().find("403"), std::string::npos) << path.error().text();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ConfiguredCheckTest, TheLocalBypassGoesAroundTheProxy) {
  // The deny-all squid means success can only come from bypassing it.
  startSquid(false);  // would refuse the tunnel
  deployHere();
  writeProxy(true);  // the update host is on loopback: local
  publish(manifest("999.0.0"));
  expectInstalled(checkHere(), "999.0.0");
}

TEST_F(ConfiguredCheckTest, AProxyThatCannotBeUsedIsAnError) {
  deployHere();
  ASSERT_FALSE(core::MakeDirectories(core::DirName(settings::prefPath()), 0700));
  // An enabled proxy of type ftp must fail the check with ErrInvalidProxy rather than falling back
  // to a direct connection.
  ASSERT_FALSE(core::WriteFileAtomic(
      settings::prefPath(),
      core::as_bytes(R"({"Proxy":{"Enabled":true,"Type":"ftp","Host":"h","Port":"1"}})"), 0600,
      "p-"));
  publish(manifest("999.0.0"));
  auto path = checkHere();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(dial::ErrInvalidProxy())) << path.error().text();
}

}  // namespace
}  // namespace velmor::updater
