// The installer on a machine of its own (a namespace and scratch directories): what it sets up
// is what openPersistent opens, running it again changes nothing that matters, and the
// uninstaller takes away only what is Velmor's.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "namespace_fixture.h"
#include "platform/system.h"
#include "tunnel/open_persistent.h"

namespace velmor::tunnel::test {
namespace {

namespace fs = std::filesystem;

class InstallerTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path root = dataRoot_;
    programs_ = root / "build";
    prefix_ = root / "opt";
    units_ = root / "units";
    fs::create_directories(programs_);
    for (const char* program : {"agent", "client"})
      std::ofstream(programs_ / program) << "#!/bin/sh\n";
    ::setenv("VELMOR_PROGRAMS", programs_.c_str(), 1);
    ::setenv("VELMOR_PREFIX", prefix_.c_str(), 1);
    ::setenv("VELMOR_UNIT_DIR", units_.c_str(), 1);
    ::setenv("VELMOR_AUTOSTART_DIR", (root / "autostart").c_str(), 1);
    ::setenv("VELMOR_SYSTEMD", "no", 1);  // never touch the host's services
    // nor its init scripts, which the Debian package's test may be installing meanwhile
    ::setenv("VELMOR_INIT_DIR", (root / "init.d").c_str(), 1);
    // nor the host's resolver settings
    ::setenv("VELMOR_NSS_DIR", (root / "lib").c_str(), 1);
    ::setenv("VELMOR_NSSWITCH", (root / "nsswitch.conf").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name :
         {"VELMOR_PROGRAMS", "VELMOR_PREFIX", "VELMOR_UNIT_DIR", "VELMOR_AUTOSTART_DIR",
          "VELMOR_SYSTEMD", "VELMOR_INIT_DIR", "VELMOR_NSS_DIR", "VELMOR_NSSWITCH"})
      ::unsetenv(name);
    NamespaceTest::TearDown();
  }

  core::Error runScript(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{std::string(VELMOR_SOURCE_DIR) + "/packaging/" + script};
    all.insert(all.end(), args.begin(), args.end());
    return platform::Run("/bin/sh", all);
  }

  fs::path programs_, prefix_, units_;
};

TEST_F(InstallerTest, InstalledAdapterOpensAndConfigures) {
  ASSERT_FALSE(runScript("install.sh", {"--silent", "--auto-update"}).text().size())
      << runScript("install.sh").text();
  EXPECT_EQ(link("velmor0").alias, kMarker);
  EXPECT_EQ(recordText(), R"({"Interface":"velmor0","LastIP":""})");
  struct stat st {};
  ASSERT_EQ(::stat(recordPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(prefix_ / "bin/agent"));
  EXPECT_TRUE(fs::exists(units_ / "velmor-agent.service"));
  EXPECT_TRUE(fs::exists(units_ / "velmor-adapter.service"));
  EXPECT_FALSE(fs::exists(fs::path(recordPath_).parent_path() / "updating"));

  auto dev = openPersistent(core::Context(), "10.204.5.6");
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  dev->reset();

  // Again, as an update would: the adapter and its last address stay.
  ASSERT_FALSE(runScript("install.sh", {"--silent", "--manual-update"}));
  EXPECT_EQ(recordText(), R"({"Interface":"velmor0","LastIP":"10.204.5.6"})");
  EXPECT_EQ(link("velmor0").alias, kMarker);
  EXPECT_TRUE(openPersistent(core::Context(), "10.204.5.6").ok());
}

TEST_F(InstallerTest, BootUnitRecreatesTheAdapter) {
  ASSERT_FALSE(runScript("install.sh"));
  // A reboot takes the interface away; the unit's command brings it back, marked.
  ASSERT_FALSE(ip({"link", "delete", "dev", "velmor0"}));
  std::ifstream unit(units_ / "velmor-adapter.service");
  std::string line, command;
  while (std::getline(unit, line))
    if (line.rfind("ExecStart=", 0) == 0) command = line.substr(10);
  ASSERT_EQ(command, (prefix_ / "lib/velmor-adapter").string() + " create velmor0");
  ASSERT_FALSE(platform::Run(prefix_ / "lib/velmor-adapter", {"create", "velmor0"}));
  EXPECT_TRUE(openPersistent(core::Context(), "10.204.5.7").ok());
}

TEST_F(InstallerTest, RefusesToTakeOverAForeignInterface) {
  makeInterface("velmor0", "tun", "");
  auto err = runScript("install.sh");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("exists and is not Velmor's"), std::string::npos) << err.text();
  EXPECT_FALSE(link("velmor0").alias.has_value());
  EXPECT_FALSE(fs::exists(recordPath_));
  EXPECT_FALSE(fs::exists(fs::path(recordPath_).parent_path() / "updating"));
}

// With the NSS module among the programs: it goes into the library folder and the hosts line
// names it after "files", once however often the installer runs; the uninstaller takes both
// back and leaves the rest of the file as it was.
TEST_F(InstallerTest, NssModuleIsNamedInNsswitchAndTakenBack) {
  const fs::path root = dataRoot_;
  const fs::path nssDir = root / "lib", nsswitch = root / "nsswitch.conf";
  const std::string original = "passwd: files\nhosts:          files dns\nnetworks: files\n";
  std::ofstream(nsswitch) << original;
  std::ofstream(programs_ / "libnss_velmor.so.2") << "module";
  auto text = [&] {
    std::ifstream in(nsswitch);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  ASSERT_FALSE(runScript("install.sh"));
  ASSERT_FALSE(runScript("install.sh"));
  EXPECT_TRUE(fs::exists(nssDir / "libnss_velmor.so.2"));
  EXPECT_EQ(text(),
            "passwd: files\nhosts:          files velmor [!UNAVAIL=return] dns\nnetworks: files\n");
  ASSERT_FALSE(runScript("uninstall.sh"));
  EXPECT_FALSE(fs::exists(nssDir / "libnss_velmor.so.2"));
  EXPECT_EQ(text(), original);
}

TEST_F(InstallerTest, UninstallRemovesOnlyWhatIsVelmors) {
  ASSERT_FALSE(runScript("install.sh"));
  ASSERT_FALSE(runScript("uninstall.sh"));
  auto rtnl = RtnlSocket::Open();
  EXPECT_FALSE(rtnl->linkByName("velmor0").ok());
  EXPECT_FALSE(fs::exists(prefix_));
  EXPECT_FALSE(fs::exists(units_ / "velmor-agent.service"));
  EXPECT_FALSE(fs::exists(recordPath_));
  ASSERT_FALSE(runScript("uninstall.sh"));  // nothing left to do

  // An interface of that name that is not ours survives an uninstall.
  ASSERT_FALSE(runScript("install.sh"));
  ASSERT_FALSE(ip({"link", "delete", "dev", "velmor0"}));
  makeInterface("velmor0", "tap", "");
  ASSERT_FALSE(runScript("uninstall.sh", {"--purge"}));
  EXPECT_TRUE(rtnl->linkByName("velmor0").ok());
  EXPECT_FALSE(fs::exists(fs::path(dataRoot_) / "Orvantis"));
}

}  // namespace
}  // namespace velmor::tunnel::test
