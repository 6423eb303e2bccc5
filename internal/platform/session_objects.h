// Named objects of one user session, through which the desktop processes find each other: a
// mutex that only one process holds at a time, and an event that one process signals and another
// checks. Names are the system's own ("Local\VelmorInterfaceSupervisor"); the "Local\" part says
// that they are local to the session.
//
// On Linux a mutex is a file lock on a file per name in the session directory, released when its
// holder closes it or ends in any way. An event is a POSIX named semaphore whose name is derived
// from the event's name and the user id: signalled means its value is above zero.
// On Windows they are the system's named mutex and manual-reset event of that name; a mutex is
// held while a handle to it is open. The session directory and the semaphore names are the Linux
// form's alone.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace velmor::platform {

// The namespace prefix of every session-local name.
inline constexpr std::string_view kLocalPrefix = "Local\\";

// "already exists": the named mutex is held by another process of this session.
const core::Error& ErrAlreadyExists();

// The part of a session-local name after "Local\", when it is a plain word of letters, digits,
// dots, dashes and underscores; any other name is refused on every platform.
core::Result<std::string> sessionLocalWord(std::string_view name);

// $XDG_RUNTIME_DIR/velmor, created 0700 when missing. Without XDG_RUNTIME_DIR it is
// /tmp/velmor-<uid>, which must then be this user's own directory and no link.
core::Result<std::string> SessionDirectory();

class NamedMutex {
 public:
  // Takes the mutex of name; ErrAlreadyExists when another process holds it. The lock is not
  // passed on to started programs.
  static core::Result<NamedMutex> Create(std::string_view name);

  NamedMutex(NamedMutex&&) = default;
  NamedMutex& operator=(NamedMutex&&) = default;

 private:
  explicit NamedMutex(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

// A manual-reset event: once signalled it stays signalled. The process that created it removes
// the name when it closes it; a process that opened it only closes its handle.
class NamedEvent {
 public:
  // Creates a new, unsignalled event; an event of that name that exists already is an error.
  static core::Result<NamedEvent> Create(std::string_view name);
  // Opens an existing event; a missing one is an error.
  static core::Result<NamedEvent> Open(std::string_view name);

  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // Removes the name while the handles stay usable: nothing is left behind when the creator
  // ends without closing it (killed), once the other process holds its handle. Windows removes
  // the name with the last handle, whoever holds it; there this does nothing.
  void RemoveName();

  core::Error Signal();
  // Whether the event is signalled, without waiting.
  bool Signalled() const;
  void Close();

 private:
  NamedEvent(void* object, std::string semName, bool owner)
      : object_(object), semName_(std::move(semName)), owner_(owner) {}
  void* object_ = nullptr;  // sem_t* on Linux, the event's HANDLE on Windows
  std::string semName_;
  bool owner_ = false;
};

// The POSIX semaphore name of an event name: only names ending in a plain word of letters,
// digits, dots, dashes and underscores map to one.
core::Result<std::string> eventSemaphoreName(std::string_view name);

}  // namespace velmor::platform
