// Starting a downloaded installer and waiting for it. The installer restarts the service that
// started it, so it must not live among the service's processes: under systemd it runs as a
// transient unit of its own (stopping the service's unit would end it otherwise); without
// systemd it runs in a session of its own. It runs silently, its output discarded. On Windows
// the installer is a program of its own, started by its full path with its window hidden, no
// console and no handle of the service's; the service control manager ends no process when the
// service stops.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace velmor::updater {

// The arguments of an automatic installation.
inline const std::vector<std::string> kAutoUpdateArguments{"--silent", "--auto-update"};
// The name of the transient systemd unit; one installation at a time.
inline constexpr std::string_view kInstallerUnit = "velmor-update";

// The command line that starts the installer at path: through systemd-run when systemd manages
// this machine, else the shell that runs the self-extracting installer. programData, when not
// empty, is handed on as the ProgramData environment value (a transient unit starts with a
// clean environment). On Windows path itself with args (the environment is inherited).
std::vector<std::string> installerCommand(const std::string& path,
                                          const std::vector<std::string>& args, bool systemd,
                                          const std::string& programData);

// Whether systemd manages this machine (never on Windows).
bool systemdRuns();

// Starts the installer and waits until it exits: an error when it cannot be started (also when
// another user than this process's and the administrators could change or replace the file at
// path or a directory above it), ends with a non-zero status or by a signal. When ctx ends first
// the wait ends with ctx's error and the installer carries on: it restarts the service, and the
// service's stop must not wait for it.
core::Error runInstaller(const core::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args);

// Starts command (the program's full path first) in a session of its own with every standard
// stream on /dev/null, and waits for it as runInstaller does. On Windows through CreateProcessW,
// with the arguments written so that the started program reads them back unchanged.
core::Error runDetached(const core::Context& ctx, std::vector<std::string> command);

}  // namespace velmor::updater
