/*
 * Dispatches velmorctl. Run reads the leading global flags (help and --data-root) and finds the
 * command by name in kCommands. It builds an Invocation from the stored preferences and a fresh
 * agent::Remote, then hands the command the words after its name. Commands use ParseCommand to
 * parse their words and report help or usage errors, and ConfirmOrEnd to ask before acting. The
 * fail methods of the Invocation report translated failures with status 1.
 */
#include "velmorctl/cli.h"

#include <ostream>

#include "localize/language.h"
#include "localize/text.h"
#include "platform/environment.h"
#include "settings/preferences.h"
#include "velmorctl/privilege.h"
#include "velmorctl/terminal.h"
#include "velmorctl/usage.h"

namespace velmor::velmorctl {

namespace {

using CommandFunc = int (*)(const Invocation&, std::span<const std::string>);

struct Command {
  std::string_view name;
  CommandFunc run;
};

constexpr Command kCommands[] = {
    {"status", Status},   {"up", Up},         {"down", Down},         {"new-ip", NewIP},
    {"network", Network}, {"member", Member}, {"settings", Settings}, {"check-server", CheckServer},
    {"resolve", Resolve},
};

int mainUsageError(std::ostream& err, std::string_view reason) {
  err << "velmorctl: " << reason << "\nRun \"velmorctl --help\" for usage.\n";
  return kExitUsage;
}

}  // namespace

std::string Invocation::tr(std::string_view text) const { return localize::Text(language, text); }

int Invocation::fail(const core::Error& error) const {
  int status = fail(error.text());
  // The window runs elevated; from a terminal the usual cause of an unreadable endpoint file is
  // a user without the administrator's rights, which the service text alone does not tell.
  if (error.is(agent::ErrServiceNotRunning()))
    if (auto hint = PrivilegeHint(agent::endpointFilePath())) err << "velmorctl: " << *hint << "\n";
  return status;
}

int Invocation::fail(std::string_view text) const {
  err << "velmorctl: " << tr(text) << "\n";
  return kExitFailed;
}

std::optional<int> ConfirmOrEnd(const Invocation& inv, const ParsedArgs& args,
                                std::string_view questionKey, std::string_view about) {
  // --yes skips the question. ParseArgs refuses unknown flags, so a command must list "yes" among
  // its flags for this to be reachable.
  if (args.has("yes")) return std::nullopt;
  std::string question = inv.tr(questionKey);
  if (!about.empty()) question += " (" + std::string(about) + ")";
  auto yes = Confirm(question);
  // A missing terminal gets its own message pointing at --yes, and any other failure is reported
  // as it is. An answer of no ends as cancelled. All three end with kExitFailed.
  if (!yes) {
    if (yes.error().is(ErrNoTerminal()))
      return inv.fail("confirmation needed, but there is no terminal to ask on: run with --yes");
    return inv.fail(yes.error());
  }
  if (!*yes) return inv.fail("cancelled");
  return std::nullopt;
}

int UsageError(const Invocation& inv, std::string_view reason, std::string_view command) {
  inv.err << "velmorctl: " << reason << "\nRun \"velmorctl " << command << " --help\" for usage.\n";
  return kExitUsage;
}

CommandArgs ParseCommand(const Invocation& inv, std::string_view command,
                         std::span<const std::string> args, std::span<const FlagSpec> flags,
                         std::string_view usage, std::size_t minPositional,
                         std::size_t maxPositional) {
  auto parsed = ParseArgs(args, flags);
  if (!parsed) return {std::nullopt, UsageError(inv, parsed.error().text(), command)};
  if (parsed->help) {
    inv.out << usage;
    return {std::nullopt, kExitOk};
  }
  // Example: with minPositional 1 and maxPositional 1, the words "a b" report unexpected argument
  // "b", the first word past the allowed count.
  if (parsed->positional.size() < minPositional)
    return {std::nullopt, UsageError(inv, "missing arguments", command)};
  if (parsed->positional.size() > maxPositional)
    return {std::nullopt,
            UsageError(inv, "unexpected argument \"" + parsed->positional[maxPositional] + "\"",
                       command)};
  return {std::move(*parsed), kExitOk};
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::size_t i = 0;
  // Only the words before the command name are global flags. The loop stops at the first word
  // without a leading dash, so any flags after the command belong to that command.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& word = args[i];
    if (word == "--help" || word == "-h") {
      out << kMainUsage;
      return kExitOk;
    }
    std::string root;
    if (word == "--data-root") {
      if (i + 1 >= args.size()) return mainUsageError(err, "flag --data-root needs a value");
      root = args[++i];
    } else if (word.starts_with("--data-root=")) {
      // 12 is the length of "--data-root=", which leaves just the value.
      root = word.substr(12);
    } else {
      return mainUsageError(err, "unknown flag " + word);
    }
    // As the agent's own flag does: every file of the system moves under this root.
    if (!root.empty()) platform::SetProgramData(root);
  }
  if (i == args.size()) return mainUsageError(err, "missing command");
  const std::string& name = args[i];
  if (name == "help") {
    out << kMainUsage;
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    // Texts follow the stored language preference, else the locale; an unreadable preferences
    // file (not root, say) just means the locale.
    settings::PreferencesResult prefs = settings::ReadPreferences();
    agent::Remote remote;
    // prefs is pointed to only when reading succeeded. prefs and remote both live in this scope
    // until the command returns, so the references held by the Invocation stay valid.
    Invocation inv{remote, localize::Language(prefs.preferences.Language),
                   prefs.error ? nullptr : &prefs.preferences, out, err};
    return c.run(inv, args.subspan(i + 1));
  }
  return mainUsageError(err, "unknown command \"" + name + "\"");
}

}  // namespace velmor::velmorctl
