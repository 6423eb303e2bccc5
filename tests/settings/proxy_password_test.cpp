/*
 * Tests how the proxy password is kept: an update seals it with identity::protect and stores the
 * base64 text under the Password key, a read opens it again, and a stored value that no longer
 * opens is kept, with PasswordError set, until a new password is typed. SetPassword makes one
 * update that enables a proxy with the given password; AnyFileContains scans the whole test tree
 * for leaked text. The last test calls dial::lockPassword and dial::unlockPassword directly to pin
 * their rules.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/bytes.h"
#include "identity/protect.h"
#include "preferences_fixture.h"
#include "settings/preferences.h"

namespace velmor::settings {
namespace {

using ProxyPasswordTest = PreferencesFixture;

// The Cyrillic part checks that non-ASCII text survives sealing and opening.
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

// Every byte of every file under root, to show that a text never reached the disk.
bool AnyFileContains(const std::string& root, const std::string& needle) {
  // Only regular files are read; a file that cannot be read is skipped rather than failing the
  // scan.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto data = core::ReadFile(e.path().string());
    if (data && core::as_text(*data).find(needle) != std::string_view::npos) return true;
  }
  return false;
}

TEST_F(ProxyPasswordTest, PlainPasswordNeverReachesTheDisk) {
  Preferences saved = SetPassword(kPlain);
  EXPECT_EQ(saved.Proxy.Password, kPlain);  // the caller's record keeps it in memory
  // The plain text, a prefix of it and its base64 form are all checked, so a plain encoding alone
  // would not pass.
  EXPECT_FALSE(AnyFileContains(machine_.path(), kPlain));
  EXPECT_FALSE(AnyFileContains(machine_.path(), "hunter2"));
  EXPECT_FALSE(AnyFileContains(machine_.path(), core::base64_encode(core::as_bytes(kPlain))));

  auto [read, err] = ReadPreferences();
  ASSERT_FALSE(err);
  EXPECT_EQ(read.Proxy.Password, kPlain);
  EXPECT_FALSE(read.Proxy.PasswordError);
  ASSERT_FALSE(read.Proxy.ProtectedPassword.empty());
  // The stored text must decode as base64 and unprotect back to the exact plain password.
  auto sealed = core::base64_decode(read.Proxy.ProtectedPassword);
  ASSERT_TRUE(sealed);
  auto opened = identity::protect(*sealed, identity::Direction::unprotect);
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::as_text(*opened), kPlain);
  // The Password key on disk holds the protected text, not the plain one.
  EXPECT_NE(ReadPrefsText().find("\"Password\": \"" + read.Proxy.ProtectedPassword + "\""),
            std::string::npos);
}

// Clearing a set password removes the Password key entirely instead of writing an empty string.
TEST_F(ProxyPasswordTest, EmptyPasswordLeavesTheKeyOut) {
  SetPassword(kPlain);
  SetPassword("");
  EXPECT_EQ(ReadPrefsText().find("Password"), std::string::npos);
  EXPECT_EQ(ReadPreferences().preferences.Proxy.Password, "");
}

// A stored password that no longer unprotects (here its last byte changed) stays stored, flagged,
// until the user types a new one.
TEST_F(ProxyPasswordTest, PasswordThatDoesNotUnprotectIsKeptUntilRetyped) {
  SetPassword(kPlain);
  auto raw = *core::base64_decode(ReadPreferences().preferences.Proxy.ProtectedPassword);
  // Flipping the low bit of the last sealed byte makes unprotect fail, which the read then flags.
  raw.back() ^= 1;
  const std::string stored = core::base64_encode(raw);
  WritePrefs(R"({"Proxy":{"Enabled":true,"Host":"proxy.lan","Password":")" + stored + R"("}})");

  auto [read, err] = ReadPreferences();
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(read.Proxy.PasswordError);
  EXPECT_EQ(read.Proxy.Password, "");
  EXPECT_EQ(read.Proxy.Validate().text(), "Не удалось расшифровать пароль прокси");

  // An unrelated save writes the flagged stored value back unchanged.
  auto [changed, save_err] = UpdatePreferences([](Preferences& p) {
    p.Name = "renamed";
    return core::Error();
  });
  ASSERT_FALSE(save_err) << save_err.text();
  EXPECT_EQ(ReadPreferences().preferences.Proxy.ProtectedPassword, stored);

  SetPassword("retyped");
  EXPECT_EQ(ReadPreferences().preferences.Proxy.Password, "retyped");
}

// Text that is not base64 takes the same path as a failed unprotect: flag set, password empty.
TEST_F(ProxyPasswordTest, UndecodableStoredPasswordSetsTheFlag) {
  WritePrefs(R"({"Proxy":{"Password":"not base64!"}})");
  auto [read, err] = ReadPreferences();
  ASSERT_FALSE(err);
  EXPECT_TRUE(read.Proxy.PasswordError);
  EXPECT_EQ(read.Proxy.Password, "");
}

// lockPassword seals a non-empty Password; with an empty Password it keeps ProtectedPassword when
// PasswordError is set and clears it otherwise. unlockPassword fills Password or sets
// PasswordError.
TEST_F(ProxyPasswordTest, LockAndUnlockRules) {
  dial::ProxySettings p;
  p.Password = "x";
  ASSERT_FALSE(dial::lockPassword(p));
  EXPECT_FALSE(p.ProtectedPassword.empty());
  std::string sealed = p.ProtectedPassword;

  // A failed unlock with no new password keeps the stored value.
  p.Password.clear();
  p.PasswordError = true;
  ASSERT_FALSE(dial::lockPassword(p));
  EXPECT_EQ(p.ProtectedPassword, sealed);

  // Without the flag an empty password clears it.
  p.PasswordError = false;
  ASSERT_FALSE(dial::lockPassword(p));
  EXPECT_EQ(p.ProtectedPassword, "");

  dial::ProxySettings q;
  q.ProtectedPassword = sealed;
  dial::unlockPassword(q);
  EXPECT_EQ(q.Password, "x");
  EXPECT_FALSE(q.PasswordError);

  dial::ProxySettings damaged;
  auto raw = *core::base64_decode(sealed);
  raw.back() ^= 1;
  damaged.ProtectedPassword = core::base64_encode(raw);
  dial::unlockPassword(damaged);
  EXPECT_TRUE(damaged.PasswordError);
  EXPECT_EQ(damaged.Password, "");
}

}  // namespace
}  // namespace velmor::settings
