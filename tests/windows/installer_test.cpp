// The Windows installer under Wine: without the TAP-Windows driver it refuses before it changes
// anything, and with a TAP-Windows package whose tool makes no adapter it installs the programs
// and then fails at the adapter step, with a failure's exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"
#include "netns.h"
#include "windows_node.h"

namespace velmor::integration {
namespace {

class WindowsInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missingWindowsPrerequisite(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/velmor-it-installer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    auto ns = std::make_unique<Namespace>(std::string(kNamePrefix) + std::to_string(::getpid()) +
                                          "-installer");
    ASSERT_FALSE(ns->create());
    node_ = std::make_unique<WindowsNode>("setup", std::move(ns), scratch_ + "/node",
                                          windowsPrograms());
    ASSERT_FALSE(node_->bootPrefix());
  }
  void TearDown() override {
    node_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  ProgramResult install() const {
    return node_->wine(
        {windowsPath(windowsPrograms() + "/Velmor-Setup-" VELMOR_VERSION ".exe"), "--silent"});
  }
  std::string installed(const std::string& file) const {
    return node_->driveC() + "/Program Files/Velmor/" + file;
  }

  std::string scratch_;
  std::unique_ptr<WindowsNode> node_;
};

TEST_F(WindowsInstaller, RefusesWithoutTheTapDriver) {
  auto r = install();
  EXPECT_EQ(r.status, 3) << r.describe();
  EXPECT_FALSE(core::PathExists(installed("agent.exe"))) << "installed without the driver";
}

TEST_F(WindowsInstaller, InstallsTheProgramsThenStopsAtAnAdapterItCannotMake) {
  // A TAP-Windows package as its installer records it, whose tool succeeds and makes nothing.
  const std::string tap = node_->driveC() + "/Program Files/TAP-Windows";
  ASSERT_FALSE(core::MakeDirectories(tap + "/bin", 0755));
  ASSERT_FALSE(core::MakeDirectories(tap + "/driver", 0755));
  std::filesystem::copy_file(node_->driveC() + "/windows/system32/hostname.exe",
                             tap + "/bin/tapinstall.exe");
  ASSERT_FALSE(
      core::WriteFileAtomic(tap + "/driver/OemVista.inf", core::as_bytes(""), 0644, ".inf-"));
  auto reg = node_->wine({"reg", "add", "HKLM\\Software\\TAP-Windows", "/ve", "/d",
                          "C:\\Program Files\\TAP-Windows", "/f", "/reg:64"});
  ASSERT_TRUE(reg.ok()) << reg.describe();

  auto r = install();
  EXPECT_EQ(r.status, 1) << r.describe();
  for (const char* file : {"agent.exe", "velmorctl.exe", "velmor-adapter.exe"})
    EXPECT_TRUE(core::PathExists(installed(file))) << file;
  EXPECT_FALSE(core::PathExists(node_->driveC() + "/ProgramData/Orvantis/device/adapter.json"))
      << "an adapter was recorded though none was made";
}

}  // namespace
}  // namespace velmor::integration
