// The Linux form of the protected proxy password: the machine secret lives under ProgramData, so
// another ProgramData is another machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "preferences_fixture.h"
#include "settings/preferences.h"

namespace velmor::settings {
namespace {

using ProxyPasswordTest = PreferencesFixture;

constexpr const char* kPlain = "hunter2-plain-Пароль";

Preferences SetPassword(const std::string& password) {
  auto [prefs, err] = UpdatePreferences([&](Preferences& p) {
    p.Proxy.Enabled = true;
    p.Proxy.Host = "proxy.lan";
    p.Proxy.Username = "user";
    p.Proxy.Password = password;
    return core::Error();
  });
  EXPECT_FALSE(err) << err.text();
  return prefs;
}

TEST_F(ProxyPasswordTest, PasswordFromAnotherMachineIsKeptUntilRetyped) {
  SetPassword(kPlain);
  std::string stored = ReadPreferences().preferences.Proxy.ProtectedPassword;

  // The same preferences file on a computer with another machine secret.
  velmor::testing::TempDir other;
  ASSERT_FALSE(core::MakeDirectories(other.path() + "/Orvantis/device", 0700));
  std::filesystem::copy_file(prefPath(), other.path() + "/Orvantis/device/preferences.json");
  velmor::testing::SetEnv("ProgramData", other.path());

  auto [read, err] = ReadPreferences();
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(read.Proxy.PasswordError);
  EXPECT_EQ(read.Proxy.Password, "");
  EXPECT_EQ(read.Proxy.ProtectedPassword, stored);
  auto invalid = read.Proxy.Validate();
  EXPECT_EQ(invalid.text(), "Не удалось расшифровать пароль прокси");
  EXPECT_TRUE(invalid.is(dial::ErrProxyPassword()));

  // Saving another change keeps the stored value.
  auto [changed, save_err] = UpdatePreferences([](Preferences& p) {
    p.Name = "renamed";
    return core::Error();
  });
  ASSERT_FALSE(save_err);
  EXPECT_EQ(ReadPreferences().preferences.Proxy.ProtectedPassword, stored);

  // Typing a new password replaces it.
  SetPassword("retyped");
  auto again = ReadPreferences().preferences;
  EXPECT_FALSE(again.Proxy.PasswordError);
  EXPECT_EQ(again.Proxy.Password, "retyped");
  EXPECT_NE(again.Proxy.ProtectedPassword, stored);
}

}  // namespace
}  // namespace velmor::settings
