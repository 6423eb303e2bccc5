// The installer at rest: kept only where no other user can change it, checked again there, and
// started only from such a place.
#include "updater/installer_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "installer_fixture.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/errors.h"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;

// With ProgramData pointed into a temporary directory, storeInstaller must place the checked bytes
// under ProgramData/Orvantis/updates, named for the manifest's version "2.0.0", and the file must
// read back byte for byte as the body.
TEST(StoreInstaller, KeepsTheCheckedInstallerInTheDownloadDirectory) {
  velmor::testing::TempDir tmp;
  ProgramDataScope data(tmp.path());
  const std::string body = installerBytes();
  auto path = storeInstaller(core::as_bytes(body), manifestOf(body));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, tmp.path() + "/Orvantis/updates/" + installerName("2.0.0"));
  EXPECT_EQ(readText(*path), body);
}

// One way of leaving something at the checked path; matches says whether verifyInstallerFile must
// accept it against the manifest of the unchanged body.
struct StoredCase {
  const char* name;
  std::function<void(const std::string& path, const std::string& body)> store;
  bool matches;
};

TEST(VerifyInstallerFile, TheStoredFileItselfMustMatch) {
  const std::string body = installerBytes();
  const std::vector<StoredCase> cases = {
      {"the installer", [](auto path, auto b) { writeFile(path, b); }, true},
      {"one byte changed",
       [](auto path, auto b) {
         // b is taken by value through auto, so flipping the low bit of byte 100 of the 2048
         // changes only this copy, and the next case still gets the original body.
         b[100] ^= 1;
         writeFile(path, b);
       },
       false},
      {"one byte short", [](auto path, auto b) { writeFile(path, b.substr(1)); }, false},
      {"one byte more", [](auto path, auto b) { writeFile(path, b + "x"); }, false},
      {"a directory", [](auto path, auto) { fs::create_directory(path); }, false},
  };
  for (const auto& c : cases) {
    velmor::testing::TempDir tmp;
    const std::string path = tmp / "setup.run";
    c.store(path, body);
    core::Error err = verifyInstallerFile(path, manifestOf(body));
    EXPECT_EQ(!err, c.matches) << c.name << ": " << err.text();
  }
  // Dropping the first byte and appending one keeps the length at 2048, so the size agrees with
  // the manifest and only the digest differs; the error must be the hash mismatch itself.
  velmor::testing::TempDir tmp;
  writeFile(tmp / "setup.run", body.substr(1) + "x");
  EXPECT_TRUE(verifyInstallerFile(tmp / "setup.run", manifestOf(body)).is(ErrUpdateHashMismatch()));
}

}  // namespace
}  // namespace velmor::updater
