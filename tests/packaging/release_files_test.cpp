// What a release carries: one version everywhere (the agent's updater compares offered releases
// with the version the agent reports, and the installer and the Debian package built from that
// agent carry the same version, with no version given to the package builders), and a service
// that answers to the name the programs' messages give it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "updater/version.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using updater::testing::shell;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReleaseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "dpkg-deb is needed";
    // The agent of this build as the builders find it, beside a stand-in desktop program.
    fs::create_directories(programs());
    ASSERT_EQ(shell("objcopy --strip-debug '" + std::string(VELMOR_BINARY_DIR) +
                    "/cmd/agent/agent' '" + programs() + "/agent'"),
              "");
    std::ofstream(programs() + "/client") << "#!/bin/sh\n";
  }
  std::string programs() const { return scratch_ / "programs"; }
  // Runs a command line and gives its standard output, or fails the test.
  std::string output(const std::string& command) const {
    const std::string out = scratch_ / "out.txt";
    EXPECT_EQ(shell(command + " > '" + out + "'"), "") << command;
    std::string text = readText(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string builder(const std::string& script) const {
    return "sh '" + std::string(VELMOR_SOURCE_DIR) + "/packaging/" + script + "' '" + programs() +
           "' '" + scratch_.path() + "'";
  }

  velmor::testing::TempDir scratch_;
};

TEST_F(ReleaseFilesTest, TheAgentReportsTheVersionItsUpdaterComparesWith) {
  const std::string version = output("'" + programs() + "/agent' -version");
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
  EXPECT_EQ(version, updater::ownVersion());
}

TEST_F(ReleaseFilesTest, ThePackagesCarryTheAgentsVersion) {
  const std::string version = output("'" + programs() + "/agent' -version");
  const std::string deb = output(builder("make-deb.sh"));
  EXPECT_EQ(output("dpkg-deb -f '" + deb + "' Version"), version);
  EXPECT_EQ(output(builder("make-installer.sh")), scratch_ / ("Velmor-Setup-" + version + ".run"));
}

// "Start the VelmorClient service", as the programs say when no agent answers, works: enabling the
// unit (as the installer and the package do) gives it that name too.
TEST_F(ReleaseFilesTest, TheServiceAnswersToItsNameInTheMessages) {
  if (::access("/usr/bin/systemctl", X_OK) != 0) GTEST_SKIP() << "systemctl is needed";
  const std::string units = scratch_ / "root/etc/systemd/system";
  fs::create_directories(units);
  for (const char* unit : {"velmor-agent.service", "velmor-adapter.service"})
    fs::copy_file(std::string(VELMOR_SOURCE_DIR) + "/packaging/" + unit, units + "/" + unit);
  ASSERT_EQ(shell("systemctl --root='" + (scratch_ / "root") +
                  "' enable velmor-agent.service 2> /dev/null"),
            "");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(units + "/VelmorClient.service", ec).filename(),
            "velmor-agent.service")
      << ec.message();
}

}  // namespace
}  // namespace velmor
