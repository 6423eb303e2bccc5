// velmorctl settings: shows the stored settings, or changes some of them the way the desktop
// settings dialog does (its checks, and only the values that changed).
#include <ostream>

#include "dial/server_address.h"
#include "localize/language.h"
#include "localize/text.h"
#include "velmorctl/cli.h"
#include "velmorctl/settings_edit.h"
#include "velmorctl/terminal.h"
#include "velmorctl/usage.h"

namespace velmor::velmorctl {

namespace {

// Flags marked true take a value. proxy-password takes none: its presence makes setSettings prompt
// for the secret on the terminal.
constexpr FlagSpec kSetFlags[] = {
    {"name", true},
    {"server", true},
    {"port", true},
    {"protocol", true},
    {"language", true},
    {"auto-updates", true},
    {"proxy", true},
    {"proxy-host", true},
    {"proxy-port", true},
    {"proxy-user", true},
    {"proxy-password", false},
    {"proxy-password-stdin", false},
    {"proxy-bypass-local", true},
};

// An empty protocol and "auto" share one label. A value the code does not know is shown as stored.
std::string protocolLabel(const std::string& protocol, std::string_view language) {
  if (protocol.empty() || protocol == "auto")
    return localize::Text(language, "TCP/UDP (автоматически)");
  if (protocol == "tcp") return localize::Text(language, "Только TCP");
  if (protocol == "udp") return localize::Text(language, "Только UDP");
  if (protocol == "gre") return "GRE";
  return protocol;
}

// An empty code means the system language. Any other unknown code is shown raw.
std::string languageLabel(const std::string& code, std::string_view language) {
  if (code == "en") return "English";
  if (code == "ru") return "Русский";
  if (code == "hy") return "Հայերեն";
  if (code.empty()) return localize::Text(language, "Системный");
  return code;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// Empty values print as a dash. The proxy sub-lines are printed even when the proxy is off, and
// any type other than "socks5" is shown as HTTP.
void showSettings(std::ostream& out, const settings::Preferences& p, std::string_view language) {
  auto tr = [&](std::string_view t) { return localize::Text(language, t); };
  auto line = [&](std::string_view label, const std::string& value) {
    out << label << ": " << (value.empty() ? "—" : value) << "\n";
  };
  line(tr("Имя компьютера"), p.Name);
  line(tr("Адрес сервера и порт"), p.Address);
  line(tr("Протокол"), protocolLabel(p.Protocol, language));
  line(tr("Язык"), languageLabel(p.Language, language));
  line(tr("Отключить автообновление"), yesNo(p.DisableAutoUpdate));
  line(tr("Использовать прокси-сервер"), yesNo(p.Proxy.Enabled));
  line("  " + tr("Тип прокси"), p.Proxy.Type == "socks5" ? "SOCKS5" : "HTTP");
  line("  " + tr("Адрес прокси"), p.Proxy.Host);
  line("  " + tr("Порт"), p.Proxy.Port);
  line("  " + tr("Логин"), p.Proxy.Username);
  std::string password = p.Proxy.Password.empty() ? "" : "********";
  // The decryption-failure text replaces the mask only when no password was recovered. A recovered
  // password is always masked.
  if (p.Proxy.PasswordError && p.Proxy.Password.empty())
    password = tr("Не удалось расшифровать пароль прокси");
  line("  " + tr("Пароль"), password);
  line("  " + tr("Не использовать прокси для локальных адресов"), yesNo(p.Proxy.BypassLocal));
}

// "on"/"off" and their usual spellings.
std::optional<bool> onOff(std::string_view v) {
  for (std::string_view on : {"on", "yes", "true", "1"})
    if (v == on) return true;
  for (std::string_view off : {"off", "no", "false", "0"})
    if (v == off) return false;
  return std::nullopt;
}

// The flags of "settings set" as changes; a usage error is a text.
core::Result<SettingsChanges> changesFromFlags(const ParsedArgs& args) {
  SettingsChanges c;
  auto bad = [](std::string_view flag, std::string_view allowed) {
    return core::Error::New("--" + std::string(flag) + " takes " + std::string(allowed));
  };
  if (auto v = args.value("name")) c.name = *v;
  // --port needs --server because setSettings joins the port onto the new address; on its own
  // there would be no host to join it to.
  if (auto v = args.value("port"); v && !args.has("server"))
    return core::Error::New("--port goes with --server HOST");
  if (auto v = args.value("server")) c.address = *v;
  if (auto v = args.value("protocol")) c.protocol = *v;
  // "system" and an empty value both become "", meaning the system language. Any other value
  // besides en, ru and hy is refused.
  if (auto v = args.value("language")) {
    if (*v == "system")
      c.language = "";
    else if (*v == "en" || *v == "ru" || *v == "hy" || v->empty())
      c.language = *v;
    else
      return bad("language", "system, en, ru or hy");
  }
  if (auto v = args.value("auto-updates")) {
    auto b = onOff(*v);
    if (!b) return bad("auto-updates", "on or off");
    // The stored field is inverted, so "--auto-updates off" sets disabled to true.
    c.disabled = !*b;
  }
  if (auto v = args.value("proxy")) {
    // "off" only clears Enabled and keeps the stored type. "http" or "socks5" enables the proxy
    // and sets the type.
    if (*v == "off")
      c.proxyEnabled = false;
    else if (*v == "http" || *v == "socks5")
      c.proxyEnabled = true, c.proxyType = *v;
    else
      return bad("proxy", "off, http or socks5");
  }
  if (auto v = args.value("proxy-host")) c.proxyHost = *v;
  if (auto v = args.value("proxy-port")) c.proxyPort = *v;
  if (auto v = args.value("proxy-user")) c.proxyUsername = *v;
  if (auto v = args.value("proxy-bypass-local")) {
    auto b = onOff(*v);
    if (!b) return bad("proxy-bypass-local", "on or off");
    c.proxyBypassLocal = *b;
  }
  if (args.has("proxy-password") && args.has("proxy-password-stdin"))
    return core::Error::New("give --proxy-password or --proxy-password-stdin, not both");
  if (args.values.empty()) return core::Error::New("nothing to change");
  return c;
}

// The order is: parse the flags, turn them into changes (errors become usage errors), join the
// port, read any password, read the stored preferences, edit, check, and save only what changed.
// Then the saved result is shown.
int setSettings(const Invocation& inv, std::span<const std::string> args) {
  auto parsed = ParseCommand(inv, "settings set", args, kSetFlags, kSettingsSetUsage, 0, 0);
  if (!parsed.args) return parsed.exitStatus;
  auto changes = changesFromFlags(*parsed.args);
  if (!changes) return UsageError(inv, changes.error().text(), "settings set");
  if (auto port = parsed.args->value("port")) {
    // Host and port apart, as the first-time server setup joins them.
    auto joined = dial::JoinServerAddress(*changes->address, *port);
    if (!joined) return inv.fail(joined.error());
    changes->address = *joined;
  }
  if (parsed.args->has("proxy-password-stdin")) {
    auto secret = ReadSecretFromStdin();
    if (!secret) return inv.fail(secret.error());
    changes->proxyPassword = *secret;
  } else if (parsed.args->has("proxy-password")) {
    auto secret = ReadSecret(inv.tr("Пароль"));
    if (!secret && secret.error().is(ErrNoTerminal()))
      return inv.fail("no terminal to read the password from: use --proxy-password-stdin");
    if (!secret) return inv.fail(secret.error());
    changes->proxyPassword = *secret;
  }
  settings::PreferencesResult stored = settings::ReadPreferences();
  if (stored.error) return inv.fail(stored.error);
  SettingsValues start = StartingValues(stored.preferences);
  // Changes land on the shown values, so unknown stored values are normalized first. ChangeOnly
  // compares against start, not the shown values. For example, a stored protocol "xyz" becomes
  // "auto", differs from start, and is written as "auto".
  SettingsValues edited = ApplyChanges(ShownValues(start), *changes);
  if (core::Error err = CheckSettings(edited)) return inv.fail(err);
  settings::PreferencesResult saved = settings::UpdatePreferences(ChangeOnly(start, edited));
  if (saved.error) return inv.fail(saved.error);
  // The output uses the saved language, so a --language change shows its result in the new
  // language rather than inv.language.
  showSettings(inv.out, saved.preferences, localize::Language(saved.preferences.Language));
  return kExitOk;
}

}  // namespace

// "set" is handed off before parsing. "show" or no words shows the settings, and any other word
// fails ParseCommand, which allows no positionals.
int Settings(const Invocation& inv, std::span<const std::string> args) {
  if (!args.empty() && args[0] == "set") return setSettings(inv, args.subspan(1));
  bool show = !args.empty() && args[0] == "show";
  auto parsed =
      ParseCommand(inv, show ? "settings show" : "settings", show ? args.subspan(1) : args, {},
                   show ? kSettingsShowUsage : kSettingsUsage, 0, 0);
  if (!parsed.args) return parsed.exitStatus;
  settings::PreferencesResult stored = settings::ReadPreferences();
  if (stored.error) return inv.fail(stored.error);
  showSettings(inv.out, stored.preferences, inv.language);
  return kExitOk;
}

}  // namespace velmor::velmorctl
