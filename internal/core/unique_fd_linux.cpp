/*
 * Closes any held descriptor (negative means none), then takes ownership of fd.
 */
#include <unistd.h>

#include "core/unique_fd.h"

namespace velmor::core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace velmor::core
