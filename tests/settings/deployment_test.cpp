#include "settings/deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/file.h"
#include "support/temp_dir.h"

namespace velmor::settings {
namespace {

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", machine_.path().c_str(), 1);
    ASSERT_FALSE(core::MakeDirectories(machine_.path() + "/Orvantis", 0700));
    path_ = DeploymentSettingsPath();
  }
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::trunc) << text;
    ::chmod(path_.c_str(), mode);
  }

  velmor::testing::TempDir machine_;
  std::string path_;
};

bool same(const Deployment& a, const Deployment& b) {
  return a.Address == b.Address && a.Fingerprint == b.Fingerprint && a.Key == b.Key;
}

const std::string kFingerprint(64, 'a');
const std::string kKey(64, '7');

TEST_F(DeploymentTest, NoFileGivesCompiledDefaults) {
  EXPECT_EQ(path_, machine_.path() + "/Orvantis/deployment.json");
  auto [d, err] = Embedded();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(same(d, compiledDeployment()));
}

TEST_F(DeploymentTest, FileOverridesFieldByField) {
  Write(R"({"fingerprint":")" + kFingerprint + R"(","Key":")" + kKey + R"(","Other":1})");
  auto [d, err] = Embedded();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(d.Address, compiledDeployment().Address);
  EXPECT_EQ(d.Fingerprint, kFingerprint);
  EXPECT_EQ(d.Key, kKey);

  Write(R"({"Address":"vpn.example:443"})");
  auto only_address = Embedded().deployment;
  EXPECT_EQ(only_address.Address, "vpn.example:443");
  EXPECT_EQ(only_address.Fingerprint, compiledDeployment().Fingerprint);
}

struct BadSettingsCase {
  const char* name;
  std::string content;
  mode_t mode;
  std::string
      reason;  // the text after "deployment settings <path>: "; a prefix when it ends in ' '
};

class DeploymentBadFileTest : public DeploymentTest,
                              public ::testing::WithParamInterface<BadSettingsCase> {};

TEST_P(DeploymentBadFileTest, ReportsAndFallsBackWhole) {
  const auto& c = GetParam();
  Write(c.content, c.mode);
  auto [d, err] = Embedded();
  ASSERT_TRUE(err);
  std::string want = "deployment settings " + path_ + ": " + c.reason;
  if (c.reason.back() == ' ') {
    EXPECT_EQ(err.text().rfind(want, 0), 0u) << err.text();
  } else {
    EXPECT_EQ(err.text(), want);
  }
  EXPECT_TRUE(same(d, compiledDeployment()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentBadFileTest,
    ::testing::Values(
        BadSettingsCase{"unterminated", R"({"Key":"abc")", 0600, "json: "},
        BadSettingsCase{"empty", "", 0600, "json: unexpected end of JSON input"},
        BadSettingsCase{"wrong_type_after_good_field", R"({"Address":"a:1","Key":5})", 0600,
                        "json: cannot unmarshal number "},
        BadSettingsCase{"group_writable", R"({"Key":"x"})", 0620, "writable by other users"},
        BadSettingsCase{"world_writable", R"({"Key":"x"})", 0602, "writable by other users"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeploymentTest, LinkIsRefused) {
  std::string target = machine_ / "elsewhere.json";
  std::ofstream(target) << R"({"Key":"from a link"})";
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto [d, err] = Embedded();
  EXPECT_EQ(err.text(), "deployment settings " + path_ + ": unexpected link");
  EXPECT_TRUE(same(d, compiledDeployment()));
}

TEST_F(DeploymentTest, DirectoryIsRefused) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(Embedded().error.text(), "deployment settings " + path_ + ": not a regular file");
}

TEST_F(DeploymentTest, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  Write(R"({"Key":"planted"})");
  ASSERT_EQ(::chown(path_.c_str(), 4321, 4321), 0);
  auto [d, err] = Embedded();
  EXPECT_EQ(err.text(), "deployment settings " + path_ + ": not owned by root");
  EXPECT_TRUE(same(d, compiledDeployment()));
}

TEST_F(DeploymentTest, NullLeavesDefaults) {
  Write("null");
  auto [d, err] = Embedded();
  EXPECT_FALSE(err);
  EXPECT_TRUE(same(d, compiledDeployment()));
}

TEST(DeploymentDecodeTest, DecodeLeavesBaseOnError) {
  Deployment base{"a:1", "f", "k"};
  EXPECT_TRUE(decodeDeploymentSettings(R"({"Address":"b:2","Key":[]})", base));
  EXPECT_EQ(base.Address, "a:1");
  EXPECT_FALSE(decodeDeploymentSettings(R"({"Address":"b:2"})", base));
  EXPECT_EQ(base.Address, "b:2");
  EXPECT_EQ(base.Key, "k");
}

}  // namespace
}  // namespace velmor::settings
