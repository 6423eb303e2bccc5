// The release tool: what it signs is what agents accept, and it refuses what they would refuse.
#include "updater/release.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/file.h"
#include "support/temp_dir.h"
#include "updater/errors.h"

namespace velmor::updater {
namespace {

const std::string kInstaller(4096, 'i');
const std::string kURL = "https://updates.example.org/ver/velmor/Velmor-Setup-2.0.0.run";

TEST(ReleaseKey, IsMadeOnceAndReadBack) {
  velmor::testing::TempDir dir;
  const std::string path = dir / "release.key";
  auto publicKey = makeReleaseKey(path);
  ASSERT_TRUE(publicKey) << publicKey.error().text();
  // 44 characters is the base64 of a 32-byte Ed25519 public key: 32 bytes make 11 groups of three,
  // the last one short, so 44 characters with one '=' of padding.
  EXPECT_EQ(publicKey->size(), 44u);
  auto key = readReleaseKey(path);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(publicKeyText(*key), *publicKey);
  EXPECT_FALSE(makeReleaseKey(path));  // never over an existing key
  // The refused second call must leave the first key in place.
  EXPECT_EQ(publicKeyText(*readReleaseKey(path)), *publicKey);
}

TEST(Release, AgentsAcceptWhatIsSigned) {
  velmor::testing::TempDir dir;
  auto publicKey = makeReleaseKey(dir / "k");
  // The update host comes from the URL's host.
  auto release = makeRelease(core::as_bytes(kInstaller), "2.0.0", kURL, *readReleaseKey(dir / "k"));
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->updateHost, "updates.example.org");
  auto key = core::base64_decode(*publicKey);
  // 1.9.9 is just below 2.0.0, so an agent at that version sees the release as newer.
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
  // Each case breaks exactly one rule Verify applies: a three-number version, https, no port, a
  // path below /ver/velmor/, and at least 1024 bytes of installer.
  for (const auto& c : cases)
    EXPECT_FALSE(makeRelease(core::as_bytes(c.installer), c.version, c.url, key)) << c.name;
}

}  // namespace
}  // namespace velmor::updater
