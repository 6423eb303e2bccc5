// The Windows form of the settings file's check: its access list, its owner and reparse points.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <aclapi.h>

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
  Principal principal;
  unsigned long rights;
  bool refused;
};

TEST_F(DeploymentTest, AGrantOfAWriteRightToAnyoneElseIsRefused) {
  const GrantCase cases[] = {
      {"Everyone may write", Principal::everyone, FILE_GENERIC_WRITE, true},
      {"Everyone may append", Principal::everyone, FILE_APPEND_DATA, true},
      {"Everyone has full control", Principal::everyone, GENERIC_ALL, true},
      {"Users may change the access list", Principal::users, WRITE_DAC, true},
      {"Users may take ownership", Principal::users, WRITE_OWNER, true},
      {"Users may delete", Principal::users, DELETE, true},
      {"Everyone may read", Principal::everyone, FILE_GENERIC_READ, false},
      {"Users may read and run", Principal::users, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, false},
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

TEST_F(DeploymentTest, AFileOwnedBySomebodyElseIsRefused) {
  Write(R"({"Key":"planted"})");
  std::vector<BYTE> users(SECURITY_MAX_SID_SIZE);
  DWORD size = SECURITY_MAX_SID_SIZE;
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users.data(), &size));
  std::wstring wide = core::Widen(path_);
  ASSERT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    users.data(), nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  auto [d, err] = Embedded();
  EXPECT_EQ(err.text(), "deployment settings " + path_ + ": not owned by root");
  EXPECT_TRUE(same(d, compiledDeployment()));
}

TEST_F(DeploymentTest, ALinkIsRefused) {
  const std::string target = machine_ / "elsewhere.json";
  std::ofstream(target) << R"({"Key":"from a link"})";
  velmor::testing::MakePrivate(target);
  ASSERT_TRUE(::CreateSymbolicLinkW(core::Widen(path_).c_str(), core::Widen(target).c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      << core::LastWindowsError("link").text();
  auto [d, err] = Embedded();
  EXPECT_EQ(err.text(), "deployment settings " + path_ + ": unexpected link");
  EXPECT_TRUE(same(d, compiledDeployment()));
}

}  // namespace
}  // namespace velmor::settings
