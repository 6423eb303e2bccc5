/*
 * Embedded lays a machine's deployment settings file over the compiled defaults. No file or a JSON
 * null keeps the defaults, and present keys override single fields. A file that cannot be read or
 * decoded is reported with its path, and the defaults come back as a whole.
 * decodeDeploymentSettings is checked directly to show it leaves its base untouched on error.
 */
#include "settings/deployment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "deployment_fixture.h"

namespace velmor::settings {
namespace {

TEST_F(DeploymentTest, NoFileGivesCompiledDefaults) {
  EXPECT_EQ(path_, machine_.path() + "/Orvantis/deployment.json");
  auto [d, err] = Embedded();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(same(d, compiledDeployment()));
}

// Keys match without regard to case and unknown keys are ignored. Fields missing from the file
// keep their compiled values, in the first file and in the address-only one.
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
  std::string
      reason;  // the text after "deployment settings <path>: "; a prefix when it ends in ' '
};

class DeploymentBadFileTest : public DeploymentTest,
                              public ::testing::WithParamInterface<BadSettingsCase> {};

// A reason ending in a space is matched as a prefix, since the decoder's detail after it varies;
// otherwise the whole text must match. wrong_type_after_good_field shows that an already decoded
// Address is dropped too.
TEST_P(DeploymentBadFileTest, ReportsAndFallsBackWhole) {
  const auto& c = GetParam();
  Write(c.content);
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
    ::testing::Values(BadSettingsCase{"unterminated", R"({"Key":"abc")", "json: "},
                      BadSettingsCase{"empty", "", "json: unexpected end of JSON input"},
                      BadSettingsCase{"wrong_type_after_good_field", R"({"Address":"a:1","Key":5})",
                                      "json: cannot unmarshal number "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeploymentTest, DirectoryIsRefused) {
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  EXPECT_EQ(Embedded().error.text(), "deployment settings " + path_ + ": not a regular file");
}

TEST_F(DeploymentTest, NullLeavesDefaults) {
  Write("null");
  auto [d, err] = Embedded();
  EXPECT_FALSE(err);
  EXPECT_TRUE(same(d, compiledDeployment()));
}

// A truthy return means an error. After the failing Key, base keeps its old Address; on success,
// only the keys present change.
TEST(DeploymentDecodeTest, DecodeLeavesBaseOnError) {
  Deployment base{"a:1", "f", "k", "", ""};
  EXPECT_TRUE(decodeDeploymentSettings(R"({"Address":"b:2","Key":[]})", base));
  EXPECT_EQ(base.Address, "a:1");
  EXPECT_FALSE(decodeDeploymentSettings(R"({"Address":"b:2"})", base));
  EXPECT_EQ(base.Address, "b:2");
  EXPECT_EQ(base.Key, "k");
}

}  // namespace
}  // namespace velmor::settings
