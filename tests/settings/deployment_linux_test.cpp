// The Linux form of the settings file's check: modes, links and owners.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "deployment_fixture.h"

namespace velmor::settings {
namespace {

// One case pairs the failure label with the mode set after writing.
struct ModeCase {
  const char* name;
  mode_t mode;
};

TEST_F(DeploymentTest, FileWritableByOthersIsRefused) {
  // Each mode adds one write bit, for the group or for others; either one is refused, and the
  // compiled defaults come back.
  for (const ModeCase c : {ModeCase{"group_writable", 0620}, ModeCase{"world_writable", 0602}}) {
    Write(R"({"Key":"x"})");
    ::chmod(path_.c_str(), c.mode);
    auto [d, err] = Embedded();
    EXPECT_EQ(err.text(), "deployment settings " + path_ + ": writable by other users") << c.name;
    EXPECT_TRUE(same(d, compiledDeployment())) << c.name;
  }
}

// A symbolic link at the settings path is refused as a link, even though its target holds valid
// JSON.
TEST_F(DeploymentTest, LinkIsRefused) {
  std::string target = machine_ / "elsewhere.json";
  std::ofstream(target) << R"({"Key":"from a link"})";
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto [d, err] = Embedded();
  EXPECT_EQ(err.text(), "deployment settings " + path_ + ": unexpected link");
  EXPECT_TRUE(same(d, compiledDeployment()));
}

TEST_F(DeploymentTest, FileOfAnotherUserIsRefused) {
  // Giving the file to another owner needs root; a file owned by anyone but root is refused.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  Write(R"({"Key":"planted"})");
  ASSERT_EQ(::chown(path_.c_str(), 4321, 4321), 0);
  auto [d, err] = Embedded();
  EXPECT_EQ(err.text(), "deployment settings " + path_ + ": not owned by root");
  EXPECT_TRUE(same(d, compiledDeployment()));
}

}  // namespace
}  // namespace velmor::settings
