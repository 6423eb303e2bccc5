// Tools that ship with the operating system: where they are, and running one with its output
// turned into a readable error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::platform {

// The full path of a system tool. Only the fixed system directories are searched, in order
// (/usr/sbin, /usr/bin, /sbin, /bin), never PATH, so that nobody can slip a tool of the same
// name in front of ours. When the tool is in none of them the path in the first directory is
// returned, and starting it fails with the usual "not found" error. On Windows the path is
// %SystemRoot%\System32\<name>, SystemRoot read at each call; without it, System32\<name>.
std::string System(std::string_view name);

// Runs the program at path with args (argv[0] is the path itself), its standard input from
// /dev/null and its standard output and error collected together. Blocks the calling task until
// the program ends; there is no time limit. Success is exit status 0 and discards the output;
// otherwise the error reads "<path>: <runner error>: <trimmed output>" and keeps the runner
// error ("start: ...", "exit status N", "signal: ...") as its cause. On Windows the program
// starts with its window hidden and no console, inherits no handle but its standard ones, and
// gets its arguments quoted for CommandLineToArgvW; N is the exit code as the system keeps it
// (unsigned).
core::Error Run(const std::string& path, const std::vector<std::string>& args);

}  // namespace velmor::platform
