// The parts of velmorctl that need no process: words, settings edits and the status text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "device_record.h"
#include "dial/server_address.h"
#include "localize/text.h"
#include "velmorctl/args.h"
#include "velmorctl/settings_edit.h"
#include "velmorctl/status_view.h"
#include "velmorctl/terminal.h"

namespace velmor::velmorctl {
namespace {

using testing::device;

// Each case gives the words and either the expected error text or the positional words, flag
// values and help. A value flag takes the next word even when it looks like a flag, "--" turns
// everything after it positional, a lone "-" is positional, and a switch is stored with an empty
// value.
TEST(VelmorctlArgs, Parsing) {
  // The bool tells whether the flag takes a value: "yes" is a switch, "name" needs one.
  const FlagSpec flags[] = {{"yes", false}, {"name", true}};
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string error;  // "" when parsing succeeds
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> values;
    bool help;
  };
  const std::vector<Case> cases = {
      {"positional only", {"a", "b"}, "", {"a", "b"}, {}, false},
      {"switch", {"a", "--yes"}, "", {"a"}, {{"yes", ""}}, false},
      {"value apart", {"--name", "x y", "a"}, "", {"a"}, {{"name", "x y"}}, false},
      {"value joined", {"--name=x=y"}, "", {}, {{"name", "x=y"}}, false},
      {"empty value", {"--name="}, "", {}, {{"name", ""}}, false},
      {"value that looks like a flag", {"--name", "--yes"}, "", {}, {{"name", "--yes"}}, false},
      {"double dash ends flags", {"--", "--yes", "-h"}, "", {"--yes", "-h"}, {}, false},
      {"single dash is a word", {"-"}, "", {"-"}, {}, false},
      {"help", {"a", "--help"}, "", {"a"}, {}, true},
      {"short help", {"-h"}, "", {}, {}, true},
      {"unknown flag", {"--password", "secret"}, "unknown flag --password", {}, {}, false},
      {"unknown short flag", {"-y"}, "unknown flag -y", {}, {}, false},
      {"missing value", {"--name"}, "flag --name needs a value", {}, {}, false},
      {"value on a switch", {"--yes=1"}, "flag --yes takes no value", {}, {}, false},
      {"twice", {"--yes", "--yes"}, "flag --yes given more than once", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseArgs(c.words, flags);
    // For failing cases only the error text is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->positional, c.positional);
    EXPECT_EQ(parsed->values, c.values);
    // --help and -h set help without appearing among the values.
    EXPECT_EQ(parsed->help, c.help);
  }
}

TEST(VelmorctlConfirm, YesAnswers) {
  // Leading and trailing blanks are ignored, and "да", "Д" and "այո" count as yes; a prefix
  // ("ye"), a longer word ("yess") or two words ("y y") do not.
  for (const char* yes : {"y", "Y", "yes", " yes \n", "да", "Д", "այո"}) EXPECT_TRUE(isYes(yes));
  for (const char* no : {"", "n", "no", "yess", "ye", "нет", "y y"}) EXPECT_FALSE(isYes(no));
}

// The record most cases start from: the proxy has a type and port, but Enabled keeps its default.
settings::Preferences storedPrefs() {
  settings::Preferences p;
  p.Address = "vpn.example.com:38443";
  p.Name = "office-pc";
  p.Proxy.Type = "http";
  p.Proxy.Port = "8080";
  return p;
}

// The edits of the settings dialog and its checks, as "settings set" makes them.
TEST(VelmorctlSettings, DialogChecks) {
  // Each "ж" is two bytes in UTF-8, so 32 of them make exactly 64 bytes: the name limit counts
  // bytes, not letters.
  const std::string cyrillic32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ж";
    return s;
  }();
  struct Case {
    const char* name;
    SettingsChanges changes;
    std::string want;  // "" when the checks pass
  };
  // Builds a change set in which only the fields the lambda sets are given.
  auto with = [](auto set) {
    SettingsChanges c;
    set(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}, ""},
      {"unknown protocol", with([](auto& c) { c.protocol = "quic"; }),
       "Неизвестный протокол подключения"},
      {"proxy with UDP", with([](auto& c) {
         // With the proxy on, "udp" and "gre" are refused while "tcp" passes; "udp" alone passes.
         c.protocol = "udp";
         c.proxyEnabled = true;
         c.proxyHost = "proxy.lan";
       }),
       "Прокси доступен только в режимах TCP/UDP и TCP"},
      {"proxy with GRE", with([](auto& c) {
         c.protocol = "gre";
         c.proxyEnabled = true;
         c.proxyHost = "proxy.lan";
       }),
       "Прокси доступен только в режимах TCP/UDP и TCP"},
      {"proxy with TCP", with([](auto& c) {
         c.protocol = "tcp";
         c.proxyEnabled = true;
         c.proxyHost = "proxy.lan";
       }),
       ""},
      {"UDP without proxy", with([](auto& c) { c.protocol = "udp"; }), ""},
      {"proxy without host", with([](auto& c) { c.proxyEnabled = true; }),
       "Некорректные параметры прокси"},
      {"proxy port 0", with([](auto& c) {
         // Port 0 is refused only while the proxy is on; the next case leaves it off and passes.
         c.proxyEnabled = true;
         c.proxyHost = "proxy.lan";
         c.proxyPort = "0";
       }),
       "Некорректные параметры прокси"},
      {"disabled proxy is not checked", with([](auto& c) { c.proxyPort = "0"; }), ""},
      {"server port 0", with([](auto& c) { c.address = "vpn.example.com:0"; }),
       "Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт."},
      {"no server", with([](auto& c) { c.address = ""; }),
       "Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт."},
      {"name of 64 bytes", with([&](auto& c) { c.name = cyrillic32; }), ""},
      {"name of 65 bytes", with([&](auto& c) { c.name = cyrillic32 + "x"; }),
       "Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт."},
      {"name of 64 bytes between blanks", with([&](auto& c) { c.name = "  " + cyrillic32 + " "; }),
       ""},
      {"name of blanks", with([](auto& c) { c.name = "   "; }),
       "Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mirrors the command: the stored record becomes starting values, then the values shown, and
    // the changes are laid over them before the checks. The name is trimmed before its length is
    // measured, so 64 bytes between blanks passes, while a name of blanks is empty and fails.
    SettingsValues edited = ApplyChanges(ShownValues(StartingValues(storedPrefs())), c.changes);
    core::Error err = CheckSettings(edited);
    // A core::Error tests false when there is no error, so passing cases compare as an empty text.
    EXPECT_EQ(err ? err.text() : "", c.want);
  }
}

// What lands in the file: only what differs from the start, applied to the freshly read record.
TEST(VelmorctlSettings, StoresOnlyWhatChanged) {
  struct Case {
    const char* name;
    settings::Preferences stored;
    SettingsChanges changes;
    // Turns a copy of the fresh record into the one expected in the file.
    std::function<void(settings::Preferences&)> expect;  // applied to the fresh record
  };
  auto stored = [](auto set) {
    settings::Preferences p = storedPrefs();
    set(p);
    return p;
  };
  auto changes = [](auto set) {
    SettingsChanges c;
    set(c);
    return c;
  };
  // The first two cases show that an empty stored protocol shown as auto is no change, even when
  // auto is chosen again. The unknown protocol, language and proxy type cases show that values
  // shown in normalized form are written so, even with no changes.
  const std::vector<Case> cases = {
      {"empty protocol untouched stays empty", storedPrefs(), {}, [](auto&) {}},
      {"empty protocol set to auto stays empty", storedPrefs(),
       changes([](auto& c) { c.protocol = "auto"; }), [](auto&) {}},
      {"unknown stored protocol becomes auto",
       stored([](auto& p) { p.Protocol = "sctp"; }),
       {},
       [](auto& p) { p.Protocol = "auto"; }},
      {"unknown stored language becomes the system's",
       stored([](auto& p) { p.Language = "de"; }),
       {},
       [](auto& p) { p.Language = ""; }},
      {"language only", storedPrefs(), changes([](auto& c) { c.language = "hy"; }),
       [](auto& p) { p.Language = "hy"; }},
      {"name trimmed", storedPrefs(), changes([](auto& c) { c.name = "  lab-pc "; }),
       [](auto& p) { p.Name = "lab-pc"; }},
      {"address trimmed", storedPrefs(), changes([](auto& c) { c.address = " 10.0.0.1:1 "; }),
       [](auto& p) { p.Address = "10.0.0.1:1"; }},
      {"automatic updates off", storedPrefs(), changes([](auto& c) { c.disabled = true; }),
       [](auto& p) { p.DisableAutoUpdate = true; }},
      {"proxy turned on stores the whole record", storedPrefs(), changes([](auto& c) {
         // Turning the proxy on writes all four proxy fields.
         c.proxyEnabled = true;
         c.proxyType = "socks5";
         c.proxyHost = "proxy.lan";
         c.proxyPort = "1080";
       }),
       [](auto& p) {
         p.Proxy.Enabled = true;
         p.Proxy.Type = "socks5";
         p.Proxy.Host = "proxy.lan";
         p.Proxy.Port = "1080";
       }},
      {"odd proxy type shows as http and is stored so",
       stored([](auto& p) { p.Proxy.Type = "HTTP"; }),
       {},
       [](auto& p) { p.Proxy.Type = "http"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsValues start = StartingValues(c.stored);
    SettingsValues edited = ApplyChanges(ShownValues(start), c.changes);
    // Another writer changed the file meanwhile: what the person left alone is kept.
    settings::Preferences fresh = c.stored;
    // Address and LastIP stand for another writer's edits; want starts from this record, so they
    // survive unless the change names them.
    fresh.Address = "other.example.com:443";
    fresh.LastIP = "10.204.0.9";
    settings::Preferences want = fresh;
    c.expect(want);
    if (c.changes.address) want.Address = std::string(core::TrimSpace(*c.changes.address));
    // ChangeOnly gives an edit applied in place to the fresh record; its result tests false on
    // success.
    ASSERT_FALSE(ChangeOnly(start, edited)(fresh));
    // Comparing the JSON encodings checks every stored field at once.
    EXPECT_EQ(core::json::Encode(fresh), core::json::Encode(want));
  }
}

TEST(VelmorctlStatusView, ComputerRows) {
  // Gives a device a route label and, when given, a latency.
  auto route = [](protocol::DeviceInfo d, std::string connection, std::optional<int> latency) {
    d.Connection = std::move(connection);
    if (latency) d.LatencyMS = *latency;
    return d;
  };
  struct Case {
    const char* name;
    protocol::DeviceInfo device;
    std::string language;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own row never has a route",
       route(device("me", "pc", "10.204.0.2", "owner", true), "P2P", 3), "ru",
       "pc   10.204.0.2  [владелец]  (вы)"},
      {"online with latency", route(device("a", "nas", "10.204.0.3", "admin", true), "Local", 12),
       "en", "nas  [Local · 12ms]   10.204.0.3  [admin]"},
      {"online without latency", route(device("a", "nas", "10.204.0.3", "", true), "Internet", {}),
       "ru", "nas  [Internet · —]   10.204.0.3"},
      {"online without a route label", device("a", "nas", "10.204.0.3", "member", true), "ru",
       "nas   10.204.0.3"},
      {"offline shows no route", route(device("a", "nas", "10.204.0.3", "", false), "P2P", 5), "ru",
       "nas   10.204.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ComputerRow takes the own device's ID: the row of "me" drops the route and adds the
    // localized role and "(вы)". Other rows show a route only while online, with "—" for a missing
    // latency, and the roles "member" and empty show no brackets.
    EXPECT_EQ(ComputerRow(c.device, "me", c.language), c.want);
  }
}

TEST(VelmorctlStatusView, StatusLineAndReport) {
  desktop::State s;
  // An empty status shows as "Off".
  EXPECT_EQ(StatusLine(s, "en"), "Off");
  // The state keeps Russian text; StatusLine translates it for "en", carrying the number over, and
  // leaves it as is for "ru".
  s.Status = "Переподключение через 8 сек…";
  s.Busy = true;
  EXPECT_EQ(StatusLine(s, "en"), "Reconnecting in 8 seconds…");
  EXPECT_EQ(StatusLine(s, "ru"), "Переподключение через 8 сек…");
  s.Status = "Ошибка: Неверный пароль сети";
  // The "Ошибка: " prefix and the message after it are both translated.
  EXPECT_EQ(StatusLine(s, "en"), "Error: Incorrect network password");

  s.Connected = true;
  s.Status = "В сети · защищённое соединение";
  s.Transport = "UDP";
  s.DirectPeers = 1;
  // The Internet count is SecurePeers minus DirectPeers: 3 − 1 = 2.
  s.SecurePeers = 3;
  s.ServerAddress = "vpn.example.com:38443";
  s.Sent = 2048;
  // Sizes are in units of 1024: 2048 bytes give 2.0 KB and 1536 give 1.5 KB.
  s.Received = 1536;
  s.Self = device("me", "pc", "10.204.0.2", "", true);
  protocol::NetworkInfo home;
  home.ID = "n1";
  home.Name = "home";
  home.Role = "owner";
  // The network line shows online members over Count: 2 of the 3 listed are online, so "(2/5)".
  home.Count = 5;
  home.Devices = {device("me", "pc", "10.204.0.2", "owner", true),
                  device("b", "nas", "10.204.0.3", "", true),
                  device("c", "tv", "10.204.0.4", "", false)};
  s.Networks = {home};
  // The computer name comes from the settings ("office-pc"), not from Self ("pc"), and the server
  // line adds the transport.
  settings::Preferences prefs = storedPrefs();
  EXPECT_EQ(RenderStatus(s, &prefs, "en"),
            "Online · secure connection · UDP · P2P: 1 · Internet: 2\n"
            "Computer name: office-pc\n"
            "IP: 10.204.0.2\n"
            "Server address and port: vpn.example.com:38443 (UDP)\n"
            "Networks: 1   ↑ 2.0 KB   ↓ 1.5 KB\n"
            "\n"
            "MY NETWORKS\n"
            "  home  (2/5)\n"
            "    pc   10.204.0.2  [owner]  (you)   pc.velmor\n"
            "    nas   10.204.0.3   nas.velmor\n"
            "    tv   10.204.0.4   tv.velmor\n");
}

// Two computers of two networks share a name: neither has the short one, each its network's.
TEST(VelmorctlStatusView, SharedNamesAreQualifiedByTheNetwork) {
  desktop::State s;
  s.Self = device("me", "pc", "10.204.0.2", "owner", true);
  protocol::NetworkInfo home, lab;
  home.Name = "home";
  home.Devices = {device("me", "pc", "10.204.0.2", "owner", true),
                  device("b", "nas", "10.204.0.3", "", true)};
  lab.Name = "Lab 2";
  lab.Devices = {device("me", "pc", "10.204.0.2", "owner", true),
                 device("c", "NAS", "10.204.0.9", "", true)};
  // "nas" and "NAS" collide regardless of case, so each gets its network's name lowered, with the
  // space made a hyphen: "Lab 2" gives "lab-2". The own "pc", listed in both networks, keeps
  // "pc.velmor".
  s.Networks = {home, lab};
  // A null settings pointer is allowed.
  const std::string out = RenderStatus(s, nullptr, "en");
  EXPECT_NE(out.find("    nas   10.204.0.3   nas.home.velmor\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    NAS   10.204.0.9   nas.lab-2.velmor\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(you)   pc.velmor\n"), std::string::npos) << out;
}

TEST(VelmorctlStatusView, DisconnectedReportTakesTheStoredSettings) {
  desktop::State s;
  s.Status = "Выключено";
  settings::Preferences prefs = storedPrefs();
  prefs.LastIP = "10.204.0.7";
  // While disconnected, the name, last IP and address come from the settings, the address carries
  // no transport, and with no networks the hint replaces the list.
  EXPECT_EQ(RenderStatus(s, &prefs, "ru"),
            "Выключено\n"
            "Имя компьютера: office-pc\n"
            "IP: 10.204.0.7\n"
            "Адрес сервера и порт: vpn.example.com:38443\n"
            "\n"
            "МОИ СЕТИ\n"
            "  Для связи с другими компьютерами создайте сеть или присоединитесь к "
            "существующей.\n");
  // Without readable settings the state's own values stand in.
  s.Self.Name = "pc";
  // rfind at position 0 tests for a prefix: with neither settings nor an IP, the IP and server
  // lines are left out.
  EXPECT_EQ(RenderStatus(s, nullptr, "en").rfind("Off\nComputer name: pc\n\nMY NETWORKS\n", 0), 0u);
}

TEST(VelmorctlStatusView, Fill) {
  // Placeholders are filled in order with the given texts as they are, with no number formatting.
  EXPECT_EQ(Fill("Сети: %d   ↑ %.1f КБ   ↓ %.1f КБ", {"2", "1.0", "0.5"}),
            "Сети: 2   ↑ 1.0 КБ   ↓ 0.5 КБ");
  // Placeholders beyond the given texts stay as written, and a lone "%" at the end is kept.
  EXPECT_EQ(Fill("%s and %s", {"a"}), "a and %s");
  EXPECT_EQ(Fill("100%", {"x"}), "100%");
}

}  // namespace
}  // namespace velmor::velmorctl
