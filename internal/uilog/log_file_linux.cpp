#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uilog/log_file.h"

namespace velmor::uilog {

core::UniqueFd openLogFile(const std::string& path) {
  // O_NONBLOCK keeps a planted pipe without a reader from holding the process at the open; it
  // changes nothing for the regular file that is then required.
  core::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

void appendLine(const core::UniqueFd& fd, std::string_view line) {
  [[maybe_unused]] ssize_t written = ::write(fd.get(), line.data(), line.size());
}

}  // namespace velmor::uilog
