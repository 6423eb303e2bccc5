/*
 * Tests reading and updating the preferences file through the shared fixture: defaults when the
 * file is missing, key matching without regard to case, error texts for malformed content, the
 * saved layout, and what UpdatePreferences does when the change callback or the read fails.
 * UpdatePreferences reads, runs the callback on the record, then writes, and stops at the first
 * failure without touching the file. The last test takes the lock itself and frees it from another
 * thread, which shows that a writer in the same process waits.
 */
#include "settings/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/bytes.h"
#include "preferences_fixture.h"
#include "settings/deployment.h"
#include "settings/preferences_lock.h"
#include "support/file_access.h"

namespace velmor::settings {
namespace {

using PreferencesTest = PreferencesFixture;

// Besides the JSON encoding, the in-memory Password and PasswordError are compared directly.
bool same(const Preferences& a, const Preferences& b) {
  return core::json::Encode(a) == core::json::Encode(b) && a.Proxy.Password == b.Proxy.Password &&
         a.Proxy.PasswordError == b.Proxy.PasswordError;
}

TEST_F(PreferencesTest, NoFileGivesDefaults) {
  auto [prefs, err] = ReadPreferences();
  // A missing file is not an error: ReadPreferences returns the defaults with an empty error.
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(prefs.Name, "TEST-PC");
  EXPECT_EQ(prefs.Proxy.Type, "http");
  EXPECT_EQ(prefs.Proxy.Port, "8080");
  EXPECT_EQ(prefs.Address, compiledDeployment().Address);
  EXPECT_EQ(prefs.Protocol, "");
  EXPECT_FALSE(prefs.Disabled);
  EXPECT_FALSE(prefs.Proxy.Enabled);
  EXPECT_FALSE(prefs.Proxy.PasswordError);
  EXPECT_EQ(prefPath(), DeviceDir() + "/preferences.json");
}

TEST_F(PreferencesTest, DefaultAddressComesFromDeployment) {
  // A deployment file under the machine directory, given the machine's own access rule, supplies
  // the default Address.
  ASSERT_FALSE(core::MakeDirectories(machine_.path() + "/Orvantis", 0700));
  std::ofstream(machine_.path() + "/Orvantis/deployment.json")
      << R"({"Address":"vpn.example:443"})";
  velmor::testing::MakePrivate(machine_.path() + "/Orvantis/deployment.json");
  EXPECT_EQ(ReadPreferences().preferences.Address, "vpn.example:443");
  // An Address in the preferences file wins over the deployment default.
  WritePrefs(R"({"Address":"mine.example:1"})");
  EXPECT_EQ(ReadPreferences().preferences.Address, "mine.example:1");
}

// Keys absent from the file keep their default values: the result equals the defaults with only
// Disabled changed.
TEST_F(PreferencesTest, OnlyDisabledKeepsOtherDefaults) {
  WritePrefs(R"({"Disabled": true})");
  auto [prefs, err] = ReadPreferences();
  EXPECT_FALSE(err);
  Preferences want = DefaultPreferences();
  want.Disabled = true;
  EXPECT_TRUE(same(prefs, want)) << core::json::Encode(prefs);
}

// "disabled", "PROXY", "ENABLED" and "lastip" all match their fields, including inside the nested
// Proxy object; "Extra" and "Proxy2" are skipped with no error, and Port keeps 8080.
TEST_F(PreferencesTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  WritePrefs(R"({"disabled":true,"PROXY":{"host":"proxy.lan","ENABLED":true},"Extra":[1,2],
                "lastip":"10.204.0.9","Proxy2":{}})");
  auto [prefs, err] = ReadPreferences();
  EXPECT_FALSE(err);
  EXPECT_TRUE(prefs.Disabled);
  EXPECT_TRUE(prefs.Proxy.Enabled);
  EXPECT_EQ(prefs.Proxy.Host, "proxy.lan");
  EXPECT_EQ(prefs.Proxy.Port, "8080");
  EXPECT_EQ(prefs.LastIP, "10.204.0.9");
  EXPECT_EQ(prefs.Name, "TEST-PC");
}

// A JSON null for Proxy leaves the proxy defaults in place instead of failing or clearing them.
TEST_F(PreferencesTest, NullProxyKeepsProxyDefaults) {
  WritePrefs(R"({"Proxy": null, "Name": "box"})");
  auto [prefs, err] = ReadPreferences();
  EXPECT_FALSE(err);
  EXPECT_EQ(prefs.Proxy.Type, "http");
  EXPECT_EQ(prefs.Name, "box");
}

// One malformed-file case; name becomes the test's suffix through the lambda passed to
// INSTANTIATE_TEST_SUITE_P.
struct BadFileCase {
  const char* name;
  std::string content;
  std::string text_prefix;  // the error text starts with this
  bool exact;               // and is exactly it
};

class PreferencesBadFileTest : public PreferencesFixture,
                               public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(PreferencesBadFileTest, GivesDefaultsAndError) {
  const auto& c = GetParam();
  WritePrefs(c.content);
  auto [prefs, err] = ReadPreferences();
  ASSERT_TRUE(err);
  // Exact cases compare the whole text; the others need the prefix followed by more, the decoder's
  // detail.
  if (c.exact) {
    EXPECT_EQ(err.text(), c.text_prefix);
  } else {
    EXPECT_EQ(err.text().rfind(c.text_prefix, 0), 0u) << err.text();
    EXPECT_GT(err.text().size(), c.text_prefix.size());
  }
  // Any bad file gives the full defaults, even when a good key such as Name came before the bad
  // one.
  EXPECT_TRUE(same(prefs, DefaultPreferences())) << core::json::Encode(prefs);
}

// Empty, blank and null content give the fixed text "invalid preferences file" with no detail,
// while a syntax or type fault gives "invalid preferences: json: " plus the decoder's message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesBadFileTest,
    ::testing::Values(
        BadFileCase{"empty", "", "invalid preferences file", true},
        BadFileCase{"blank", " \n\t ", "invalid preferences file", true},
        BadFileCase{"null", "null", "invalid preferences file", true},
        BadFileCase{"null_with_space", "  null\n", "invalid preferences file", true},
        BadFileCase{"unterminated_object", R"({"Disabled": true)",
                    "invalid preferences: json: ", false},
        BadFileCase{"wrong_type_after_good_key", R"({"Name":"x","Disabled":"yes"})",
                    "invalid preferences: json: cannot unmarshal string", false},
        BadFileCase{"array", "[]", "invalid preferences: json: cannot unmarshal array", false},
        BadFileCase{"trailing_data", R"({} {})", "invalid preferences: json: ", false},
        BadFileCase{"proxy_not_object", R"({"Proxy": 5})",
                    "invalid preferences: json: cannot unmarshal number", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, SavedFileIsIndentedInFieldOrder) {
  auto [prefs, err] = UpdatePreferences([](Preferences& p) {
    p.Protocol = "udp";
    p.Language = "hy";
    p.Address = "vpn.example:443";
    p.LastIP = "10.204.1.2";
    p.Proxy.Host = "<proxy&>";
    return core::Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(prefs.Protocol, "udp");
  EXPECT_EQ(ReadPrefsText(),
            "{\n"
            "  \"Protocol\": \"udp\",\n"
            "  \"Proxy\": {\n"
            "    \"BypassLocal\": false,\n"
            "    \"Enabled\": false,\n"
            "    \"Type\": \"http\",\n"
            "    \"Host\": \"\\u003cproxy\\u0026\\u003e\",\n"
            "    \"Port\": \"8080\",\n"
            "    \"Username\": \"\"\n"
            "  },\n"
            "  \"Language\": \"hy\",\n"
            "  \"DisableAutoUpdate\": false,\n"
            "  \"Disabled\": false,\n"
            "  \"Address\": \"vpn.example:443\",\n"
            "  \"Name\": \"TEST-PC\",\n"
            "  \"LastIP\": \"10.204.1.2\"\n"
            "}");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(same(ReadPreferences().preferences, prefs));
}

// The callback's own error comes back along with the changed record, but the file keeps its old
// text.
TEST_F(PreferencesTest, ChangeErrorWritesNothing) {
  WritePrefs(R"({"Name":"before"})");
  auto refused = core::Error::New("refused");
  auto [prefs, err] = UpdatePreferences([&](Preferences& p) {
    p.Name = "after";
    return refused;
  });
  EXPECT_TRUE(err.is(refused));
  EXPECT_EQ(prefs.Name, "after");
  EXPECT_EQ(ReadPrefsText(), R"({"Name":"before"})");
}

// When the read fails, the callback never runs, the defaults come back with the read error, and
// the broken file is left as it was.
TEST_F(PreferencesTest, ReadErrorWritesNothingAndSkipsTheChange) {
  WritePrefs("{broken");
  bool called = false;
  auto [prefs, err] = UpdatePreferences([&](Preferences&) {
    called = true;
    return core::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("invalid preferences: ", 0), 0u);
  EXPECT_FALSE(called);
  EXPECT_TRUE(same(prefs, DefaultPreferences()));
  EXPECT_EQ(ReadPrefsText(), "{broken");
}

// A second writer in the same process waits for the first (locks belong to the open file).
TEST_F(PreferencesTest, SecondWriterWaitsForTheFirst) {
  // The device directory must exist before Acquire opens the lock file inside it.
  ASSERT_FALSE(core::MakeDirectories(DeviceDir(), 0700));
  auto held = PreferencesLock::Acquire(prefPath() + ".lock");
  ASSERT_TRUE(held);
  // Holding the lock in an optional lets the other thread end it with reset(), which destroys the
  // PreferencesLock and frees the lock.
  std::optional<PreferencesLock> holder(std::move(*held));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  auto [prefs, err] = UpdatePreferences([](Preferences& p) {
    p.Name = "second";
    return core::Error();
  });
  release.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ReadPreferences().preferences.Name, "second");
}

}  // namespace
}  // namespace velmor::settings
