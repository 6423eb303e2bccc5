/*
 * Raises the soft limit of open files to the hard limit. Nothing changes when the limit cannot be
 * read or is already at the hard limit, and a refused raise only prints a warning.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "descriptor_limit.h"

namespace velmor::coordinator {

void RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0)
    std::fprintf(stderr, "coordinator: could not raise the limit of open files: %s\n",
                 std::strerror(errno));
}

}  // namespace velmor::coordinator
