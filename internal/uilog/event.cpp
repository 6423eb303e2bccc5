/*
 * Builds and appends UI log lines. Event supplies the log directory and the current time, and
 * appendEvent creates the directory, rotates an oversized log, opens the file and writes one
 * formatted line. Any failing step ends the call quietly and drops the line.
 */
#include "uilog/event.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/unique_fd.h"
#include "platform/environment.h"
#include "platform/process_id.h"
#include "uilog/local_time.h"
#include "uilog/log_file.h"
#include "uilog/rotate.h"

namespace velmor::uilog {
namespace {

// Formats the local fields to the second and adds the offset as ±HH:MM from whole minutes: 19800 s
// gives 330 minutes and "+05:30", and -3600 gives "-01:00". Leftover seconds of an offset are
// dropped.
std::string rfc3339(std::chrono::system_clock::time_point now) {
  const LocalTime local = localTime(std::chrono::system_clock::to_time_t(now));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local.fields);
  std::string out = stamp;
  const long offset = local.offsetSeconds;
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + zone;
}

}  // namespace

std::string LogDirectory() { return platform::LocalAppData() + "/Velmor"; }

std::string formatLine(std::chrono::system_clock::time_point now, long pid, std::string_view text) {
  std::string line = rfc3339(now);
  line += " pid=" + std::to_string(pid) + " ";
  line += text;
  line += '\n';
  return line;
}

void appendEvent(const std::string& dir, std::string_view text,
                 std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Without the directory no file can be opened, so the line is dropped.
  if (ec) return;
  const std::string path = dir + "/" + std::string(kLogFileName);
  // Rotation comes before the open, so the descriptor refers to the current file and not to the
  // one just renamed to .old.
  rotateLarger(path, kLogLimitBytes);
  core::UniqueFd fd = openLogFile(path);
  if (!fd.valid()) return;
  appendLine(fd, formatLine(now, platform::CurrentProcessId(), text));
}

void Event(std::string_view text) {
  appendEvent(LogDirectory(), text, std::chrono::system_clock::now());
}

}  // namespace velmor::uilog
