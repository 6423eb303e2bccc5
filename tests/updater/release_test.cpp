// The release tool: what it signs is what agents accept, and it refuses what they would refuse.
#include "updater/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/file.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "updater/errors.h"

namespace velmor::updater {
namespace {

const std::string kInstaller(4096, 'i');
const std::string kURL = "https://updates.example.org/ver/velmor/Velmor-Setup-2.0.0.run";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReleaseKey, IsMadeOnceAndReadBack) {
  velmor::testing::TempDir dir;
  const std::string path = dir / "release.key";
  auto publicKey = makeReleaseKey(path);
  ASSERT_TRUE(publicKey) << publicKey.error().text();
  EXPECT_EQ(publicKey->size(), 44u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = readReleaseKey(path);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(publicKeyText(*key), *publicKey);
  EXPECT_FALSE(makeReleaseKey(path));  // never over an existing key
  EXPECT_EQ(publicKeyText(*readReleaseKey(path)), *publicKey);
}

TEST(Release, AgentsAcceptWhatIsSigned) {
  velmor::testing::TempDir dir;
  auto publicKey = makeReleaseKey(dir / "k");
  auto release = makeRelease(core::as_bytes(kInstaller), "2.0.0", kURL, *readReleaseKey(dir / "k"));
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->updateHost, "updates.example.org");
  auto key = core::base64_decode(*publicKey);
  auto v = Verify(core::as_bytes(release->document), *key, "1.9.9", "updates.example.org");
  ASSERT_FALSE(v.error) << v.error.text();
  EXPECT_EQ(v.manifest.Version, "2.0.0");
  EXPECT_EQ(v.manifest.URL, kURL);
  EXPECT_EQ(v.manifest.Size, 4096);
}

TEST(Release, RefusesWhatAgentsWouldRefuse) {
  velmor::testing::TempDir dir;
  (void)makeReleaseKey(dir / "k");
  auto key = *readReleaseKey(dir / "k");
  struct Case {
    const char* name;
    std::string installer, version, url;
  } cases[] = {
      {"version of two numbers", kInstaller, "2.0", kURL},
      {"http", kInstaller, "2.0.0", "http://updates.example.org/ver/velmor/a.run"},
      {"port", kInstaller, "2.0.0", "https://updates.example.org:8443/ver/velmor/a.run"},
      {"outside the prefix", kInstaller, "2.0.0", "https://updates.example.org/a.run"},
      {"installer too small", std::string(1023, 'i'), "2.0.0", kURL},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(makeRelease(core::as_bytes(c.installer), c.version, c.url, key)) << c.name;
}

TEST(ReleaseProgram, KeygenThenSign) {
  velmor::testing::TempDir dir;
  const std::string program = std::string(VELMOR_BINARY_DIR) + "/cmd/velmor-release/velmor-release";
  std::ofstream(dir / "Velmor-Setup-2.0.0.run") << kInstaller;
  ASSERT_FALSE(platform::Run(program, {"keygen", dir / "release.key"}));
  EXPECT_TRUE(platform::Run(program, {"keygen", dir / "release.key"}));
  auto err = platform::Run(program, {"sign", dir / "release.key", "2.0.0", kURL,
                                     dir / "Velmor-Setup-2.0.0.run", dir.path()});
  ASSERT_FALSE(err) << err.text();
  auto key = readReleaseKey(dir / "release.key");
  auto publicKey = core::base64_decode(publicKeyText(*key));
  const std::string document = readText(dir / "latest.json");
  auto v = Verify(core::as_bytes(document), *publicKey, "1.0.0", "updates.example.org");
  EXPECT_FALSE(v.error) << v.error.text();
  EXPECT_TRUE(platform::Run(
      program, {"sign", dir / "release.key", "2.0.0", "https://updates.example.org/elsewhere/a.run",
                dir / "Velmor-Setup-2.0.0.run", dir.path()}));
}

}  // namespace
}  // namespace velmor::updater
