// Opening a log file to append to. The desktop processes run as root and their logs live in a
// folder that may be reached by others, so a log is opened only as the plain file it should be:
// a symbolic link, a pipe or a device planted under its name is refused, not written through.
#pragma once

#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace velmor::uilog {

// path opened for appending, created (mode 0644) when missing; not passed on to started
// programs. An invalid descriptor when path is a symbolic link, anything but a regular file, or
// cannot be opened. On Windows a link is any reparse point, and a new file takes the access rule
// of its directory.
core::UniqueFd openLogFile(const std::string& path);

// Writes line in one write, so that lines of other writers never land inside it; a short write
// leaves a partial line, which is accepted for a diagnostic log.
void appendLine(const core::UniqueFd& fd, std::string_view line);

}  // namespace velmor::uilog
