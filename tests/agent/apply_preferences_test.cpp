// Which preference changes restart the engine, and what a failed restart leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/apply_preferences.h"

namespace velmor::agent {
namespace {

settings::Preferences base() {
  settings::Preferences p;
  p.Address = "vpn.example.net:443";
  p.Name = "pc";
  p.Proxy.Type = "http";
  p.Proxy.Port = "8080";
  p.Proxy.Password = "secret";
  p.Proxy.ProtectedPassword = "c2VhbGVkLTE=";
  return p;
}

// Each case starts `applied` and `next` from the same baseline and changes only `next`, so the
// case's change is the only difference. Changes outside the connection (language, updates, last
// address, a resealed password whose plaintext is unchanged) leave a running engine alone. A
// stopped engine is always stopped and started. `Disabled` stops the engine without starting it.
TEST(ApplyConnectionPreferences, RestartsOnlyForConnectionSettings) {
  // `running` is the engine state handed to `applyConnectionPreferences`; `wantStop` and
  // `wantStart` are the expected call counts, one when true and zero when false.
  struct Case {
    std::string name;
    bool running;
    std::function<void(settings::Preferences&)> change;
    bool wantStop;
    bool wantStart;
  };
  const std::vector<Case> cases = {
      {"nothing changed", true, [](auto&) {}, false, false},
      {"language", true, [](auto& p) { p.Language = "hy"; }, false, false},
      {"automatic updates", true, [](auto& p) { p.DisableAutoUpdate = true; }, false, false},
      {"last address", true, [](auto& p) { p.LastIP = "10.204.0.9"; }, false, false},
      {"password sealed again", true, [](auto& p) { p.Proxy.ProtectedPassword = "c2VhbGVkLTI="; },
       false, false},
      {"not running", false, [](auto&) {}, true, true},
      {"address", true, [](auto& p) { p.Address = "other.example.net:443"; }, true, true},
      {"name", true, [](auto& p) { p.Name = "laptop"; }, true, true},
      {"protocol", true, [](auto& p) { p.Protocol = "udp"; }, true, true},
      {"proxy enabled", true, [](auto& p) { p.Proxy.Enabled = true; }, true, true},
      {"proxy bypass", true, [](auto& p) { p.Proxy.BypassLocal = true; }, true, true},
      {"proxy type", true, [](auto& p) { p.Proxy.Type = "socks5"; }, true, true},
      {"proxy host", true, [](auto& p) { p.Proxy.Host = "proxy"; }, true, true},
      {"proxy port", true, [](auto& p) { p.Proxy.Port = "3128"; }, true, true},
      {"proxy user", true, [](auto& p) { p.Proxy.Username = "u"; }, true, true},
      {"proxy password", true, [](auto& p) { p.Proxy.Password = "other"; }, true, true},
      {"password could not be opened, same seal", true,
       [](auto& p) {
         // `applied` still holds the plaintext and has no error, so clearing the password and
         // setting the error flag counts as a connection change even though the seal is unchanged.
         p.Proxy.Password.clear();
         p.Proxy.PasswordError = true;
       },
       true, true},
      {"turned off", true, [](auto& p) { p.Disabled = true; }, true, false},
      {"turned off, not running", false, [](auto& p) { p.Disabled = true; }, true, false},
  };
  for (const auto& tc : cases) {
    settings::Preferences applied = base();
    settings::Preferences next = base();
    tc.change(next);
    int stops = 0, starts = 0;
    const core::Error err = applyConnectionPreferences(
        applied, tc.running,
        [&] {
          ++stops;
          return core::Error();
        },
        [&](const settings::Preferences& p) {
          ++starts;
          EXPECT_EQ(p.Name, next.Name) << tc.name;
          return core::Error();
        },
        next);
    EXPECT_FALSE(err) << tc.name;
    EXPECT_EQ(stops, tc.wantStop ? 1 : 0) << tc.name;
    EXPECT_EQ(starts, tc.wantStart ? 1 : 0) << tc.name;
    // On success `applied` takes `next` in every case, even when nothing was stopped or started;
    // `Language` and `Disabled` are checked because some cases change them without a restart.
    EXPECT_EQ(applied.Language, next.Language) << tc.name << ": applied follows next";
    EXPECT_EQ(applied.Disabled, next.Disabled) << tc.name;
  }
}

// When neither side's password could be opened, both plaintexts are empty, so only the sealed
// forms tell them apart: the same seal means the same settings, a different seal means a change.
TEST(ApplyConnectionPreferences, SealedFormsDecideWhenAPasswordCouldNotBeOpened) {
  settings::Preferences a = base();
  a.Proxy.Password.clear();
  a.Proxy.PasswordError = true;
  settings::Preferences b = a;
  EXPECT_TRUE(sameConnectionSettings(a, b));
  b.Proxy.ProtectedPassword = "b3RoZXI=";
  EXPECT_FALSE(sameConnectionSettings(a, b));
}

// A failed stop returns its error unchanged and never calls start; in both failures `applied`
// keeps the old address.
TEST(ApplyConnectionPreferences, FailuresKeepTheAppliedPreferences) {
  settings::Preferences applied = base();
  settings::Preferences next = base();
  next.Address = "other.example.net:443";
  int starts = 0;
  core::Error err = applyConnectionPreferences(
      applied, true, [] { return core::Error::New("VPN shutdown timed out"); },
      [&](const settings::Preferences&) {
        ++starts;
        return core::Error();
      },
      next);
  EXPECT_EQ(err.text(), "VPN shutdown timed out");
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(applied.Address, "vpn.example.net:443");

  // This reuses the unchanged `applied`, so `next` still differs and the call stops and then
  // starts; the start's error, non-ASCII text included, comes back as is.
  err = applyConnectionPreferences(
      applied, true, [] { return core::Error(); },
      [](const settings::Preferences&) { return core::Error::New("Не найден ключ компьютера"); },
      next);
  EXPECT_EQ(err.text(), "Не найден ключ компьютера");
  EXPECT_EQ(applied.Address, "vpn.example.net:443");
}

}  // namespace
}  // namespace velmor::agent
