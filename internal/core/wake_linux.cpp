#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/wake.h"

namespace velmor::core {

Result<Wake> Wake::Create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return Error::System("eventfd", errno);
  return Wake(std::move(fd));
}

void Wake::Signal() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto rc = ::write(fd_.get(), &one, sizeof one);
}

void Wake::Clear() {
  // Reading an event counter returns it and sets it back to zero.
  std::uint64_t count = 0;
  [[maybe_unused]] auto rc = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace velmor::core
