/*
 * On Linux a mutex is an exclusive flock on <word>.lock in the private session directory, and an
 * event is a POSIX named semaphore with a per-user name. NamedMutex::Create creates and checks the
 * session directory on every call. Create and Open both derive the semaphore name through
 * eventSemaphoreName, so they meet the same semaphore.
 */
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/session_objects.h"

namespace velmor::platform {
namespace {

using core::Error;

// The directory must be a real directory of this user that nobody else may enter.
Error checkPrivateDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::System("session directory " + dir, errno);
  // lstat, not stat, so a symbolic link at the path is refused rather than followed; any group or
  // other permission bit fails the check.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Error::New("session directory " + dir + " is not a private directory of this user");
  return {};
}

}  // namespace

core::Result<std::string> SessionDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime != nullptr && *runtime != '\0'
                        ? std::string(runtime) + "/velmor"
                        : "/tmp/velmor-" + std::to_string(::geteuid());
  // EEXIST is accepted because the directory may be left from an earlier run; the check below then
  // makes sure the existing entry is ours.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::System("create session directory " + dir, errno);
  if (auto err = checkPrivateDirectory(dir)) return err;
  return dir;
}

core::Result<NamedMutex> NamedMutex::Create(std::string_view name) {
  auto word = sessionLocalWord(name);
  if (!word) return word.error();
  auto dir = SessionDirectory();
  if (!dir) return dir.error();
  const std::string path = *dir + "/" + *word + ".lock";
  // O_NOFOLLOW refuses a link at the lock path, and O_CLOEXEC keeps the descriptor, and so the
  // lock, out of started programs. The file stays behind; only the flock marks the holder.
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error::System("open " + path, errno);
  // With LOCK_NB a held lock fails at once with EWOULDBLOCK instead of waiting; an interrupted
  // call is retried.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ErrAlreadyExists();
    return Error::System("lock " + path, errno);
  }
  return NamedMutex(std::move(fd));
}

core::Result<std::string> eventSemaphoreName(std::string_view name) {
  auto word = sessionLocalWord(name);
  if (!word) return word.error();
  return "/velmor." + std::to_string(::geteuid()) + "." + *word;
}

core::Result<NamedEvent> NamedEvent::Create(std::string_view name) {
  auto semName = eventSemaphoreName(name);
  if (!semName) return semName.error();
  // O_EXCL turns an existing semaphore of this name into an error, and the starting value 0 means
  // unsignalled.
  sem_t* sem = ::sem_open(semName->c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) return Error::System("create event " + std::string(name), errno);
  return NamedEvent(sem, *semName, true);
}

core::Result<NamedEvent> NamedEvent::Open(std::string_view name) {
  auto semName = eventSemaphoreName(name);
  if (!semName) return semName.error();
  sem_t* sem = ::sem_open(semName->c_str(), 0);
  if (sem == SEM_FAILED) return Error::System("open event " + std::string(name), errno);
  return NamedEvent(sem, *semName, false);
}

void NamedEvent::Close() {
  if (object_ == nullptr) return;
  ::sem_close(static_cast<sem_t*>(object_));
  // Only the creator unlinks; an opener's Close leaves the name for the creator.
  if (owner_) ::sem_unlink(semName_.c_str());
  object_ = nullptr;
  owner_ = false;
}

void NamedEvent::RemoveName() {
  if (object_ != nullptr) ::sem_unlink(semName_.c_str());
}

Error NamedEvent::Signal() {
  if (object_ == nullptr) return Error::New("signal event: closed");
  // A manual-reset event stays signalled: one post is enough, more would change nothing.
  if (Signalled()) return {};
  if (::sem_post(static_cast<sem_t*>(object_)) != 0) return Error::System("signal event", errno);
  return {};
}

bool NamedEvent::Signalled() const {
  if (object_ == nullptr) return false;
  int value = 0;
  return ::sem_getvalue(static_cast<sem_t*>(object_), &value) == 0 && value > 0;
}

}  // namespace velmor::platform
