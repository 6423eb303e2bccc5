// The Windows form of the settings file's check: its access list. Under Wine a file's access list
// is made from its Unix mode (the local system, the owner, and Everyone for the other bits), and
// setting one changes only that mode, so grants to other principals, other owners and reparse
// points (CreateSymbolicLinkW reports success and makes nothing) cannot be planted here.
#include <gtest/gtest.h>

#include <fstream>

#include "core/win32.h"
#include "deployment_fixture.h"
#include "support/access_list_windows.h"

namespace velmor::settings {
namespace {

using velmor::testing::AddGrant;
using velmor::testing::Principal;
using velmor::testing::SetAccess;

struct GrantCase {
  const char* name;
  Principal principal;  // Everyone: the one principal besides the owner that Wine keeps
  unsigned long rights;
  bool refused;
};

TEST_F(DeploymentTest, AGrantOfAWriteRightToAnyoneElseIsRefused) {
  const GrantCase cases[] = {
      {"Everyone may write", Principal::everyone, FILE_GENERIC_WRITE, true},
      {"Everyone may append", Principal::everyone, FILE_APPEND_DATA, true},
      {"Everyone has full control", Principal::everyone, GENERIC_ALL, true},
      {"Everyone may read", Principal::everyone, FILE_GENERIC_READ, false},
      {"Everyone may read and run", Principal::everyone, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
       false},
  };
  for (const auto& c : cases) {
    Write(R"({"Key":")" + kKey + R"("})");
    AddGrant(path_, c.principal, c.rights);
    auto [d, err] = Embedded();
    if (c.refused) {
      EXPECT_EQ(err.text(), "deployment settings " + path_ + ": writable by other users") << c.name;
      EXPECT_TRUE(same(d, compiledDeployment())) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_EQ(d.Key, kKey) << c.name;
    }
  }
}

TEST_F(DeploymentTest, AnAccessListOfTheAdministratorsAloneIsTrusted) {
  Write(R"({"Key":")" + kKey + R"("})");
  SetAccess(path_, {Principal::system, Principal::administrators}, GENERIC_ALL);
  auto [d, err] = Embedded();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(d.Key, kKey);
}

}  // namespace
}  // namespace velmor::settings
