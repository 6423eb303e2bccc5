// The UI log: diagnostic events of the desktop processes (launcher, supervisor, window), one line
// each, appended to ui.log in the user's application data. Nothing is kept between calls and no
// lock is taken: both desktop processes and several tasks append to the same file, each line in
// one write.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::uilog {

// ui.log is rotated before a write once it is larger than this.
inline constexpr std::uintmax_t kLogLimitBytes = 512u << 10;
inline constexpr std::string_view kLogFileName = "ui.log";

// LOCALAPPDATA/Velmor: the directory of the UI log and the crash log.
std::string LogDirectory();

// Appends one line for text to the UI log. Never reports an error: a log that cannot be written
// must not stop the program.
void Event(std::string_view text);

// Event into the log of dir at the time now.
void appendEvent(const std::string& dir, std::string_view text,
                 std::chrono::system_clock::time_point now);

// One log line: the local time in RFC 3339 form to the second ("Z" for a zero offset), the
// process id and the text, ended by a line feed.
std::string formatLine(std::chrono::system_clock::time_point now, long pid, std::string_view text);

}  // namespace velmor::uilog
