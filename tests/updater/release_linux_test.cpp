// The release tool as the operator runs it on Linux, and the key file's mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/file.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "updater/errors.h"
#include "updater/release.h"

namespace velmor::updater {
namespace {

const std::string kInstaller(4096, 'i');
const std::string kURL = "https://updates.example.org/ver/velmor/Velmor-Setup-2.0.0.run";

// The file is opened without std::ios::binary, which changes nothing on Linux.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Of the permission bits, the key file must keep only the owner's read and write bits, with
// nothing for group or others.
TEST(ReleaseKey, FileIsTheOwnersAlone) {
  velmor::testing::TempDir dir;
  const std::string path = dir / "release.key";
  ASSERT_TRUE(makeReleaseKey(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReleaseProgram, KeygenThenSign) {
  velmor::testing::TempDir dir;
  // The built tool is started as a separate program, with VELMOR_BINARY_DIR naming the build tree.
  const std::string program = std::string(VELMOR_BINARY_DIR) + "/cmd/velmor-release/velmor-release";
  std::ofstream(dir / "Velmor-Setup-2.0.0.run") << kInstaller;
  // platform::Run returns an error, which is empty on success; the first keygen must succeed and
  // the second must fail because the key file now exists.
  ASSERT_FALSE(platform::Run(program, {"keygen", dir / "release.key"}));
  EXPECT_TRUE(platform::Run(program, {"keygen", dir / "release.key"}));
  // The sign arguments are key, version, URL, installer and output directory, and the signed
  // document is read back from latest.json in that directory.
  auto err = platform::Run(program, {"sign", dir / "release.key", "2.0.0", kURL,
                                     dir / "Velmor-Setup-2.0.0.run", dir.path()});
  ASSERT_FALSE(err) << err.text();
  auto key = readReleaseKey(dir / "release.key");
  auto publicKey = core::base64_decode(publicKeyText(*key));
  const std::string document = readText(dir / "latest.json");
  // An agent running 1.0.0 that trusts only updates.example.org must accept what the tool signed.
  auto v = Verify(core::as_bytes(document), *publicKey, "1.0.0", "updates.example.org");
  EXPECT_FALSE(v.error) << v.error.text();
  // A URL outside /ver/velmor/ must make sign fail.
  EXPECT_TRUE(platform::Run(
      program, {"sign", dir / "release.key", "2.0.0", "https://updates.example.org/elsewhere/a.run",
                dir / "Velmor-Setup-2.0.0.run", dir.path()}));
}

}  // namespace
}  // namespace velmor::updater
