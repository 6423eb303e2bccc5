// velmorctl's commands and what they share. Every command writes its result to out, its failures
// to err (translated through the catalogue into the user's language) and returns the process's
// exit status.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/remote.h"
#include "core/error.h"
#include "settings/preferences.h"
#include "velmorctl/args.h"

namespace velmor::velmorctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the service, the server or a check refused
inline constexpr int kExitUsage = 2;   // the command line itself is wrong

struct Invocation {
  agent::Remote& remote;
  std::string language;               // display language code
  const settings::Preferences* prefs;  // the stored settings, or nullptr when unreadable
  std::ostream& out;
  std::ostream& err;

  // The display text of a Russian text or key.
  std::string tr(std::string_view text) const;
  // Writes "velmorctl: " and the translated text of err to the error stream; kExitFailed.
  int fail(const core::Error& error) const;
  int fail(std::string_view text) const;
};

// Runs the command line (the words after the program name).
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The commands; args are the words after the command's own name.
int Status(const Invocation& inv, std::span<const std::string> args);
int Up(const Invocation& inv, std::span<const std::string> args);
int Down(const Invocation& inv, std::span<const std::string> args);
int NewIP(const Invocation& inv, std::span<const std::string> args);
int Network(const Invocation& inv, std::span<const std::string> args);
int Member(const Invocation& inv, std::span<const std::string> args);
int Settings(const Invocation& inv, std::span<const std::string> args);
int CheckServer(const Invocation& inv, std::span<const std::string> args);
int Resolve(const Invocation& inv, std::span<const std::string> args);

// A command's words parsed: the arguments to run with, or the exit status when there is nothing
// to run (the usage text was printed for --help, or a usage error was reported).
struct CommandArgs {
  std::optional<ParsedArgs> args;
  int exitStatus = kExitOk;
};

// Parses the words of command ("network create") against its flags and the number of positional
// words it takes.
CommandArgs ParseCommand(const Invocation& inv, std::string_view command,
                         std::span<const std::string> args, std::span<const FlagSpec> flags,
                         std::string_view usage, std::size_t minPositional,
                         std::size_t maxPositional);

// Unless --yes was given, asks the question (translated, followed by what it is about) on the
// terminal. Returns nullopt to go on, else the exit status to end with.
std::optional<int> ConfirmOrEnd(const Invocation& inv, const ParsedArgs& args,
                                std::string_view questionKey, std::string_view about);

// Reports a usage error: the reason, then a pointer to the command's help; kExitUsage.
int UsageError(const Invocation& inv, std::string_view reason, std::string_view command);

}  // namespace velmor::velmorctl
