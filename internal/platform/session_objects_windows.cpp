/*
 * On Windows each object is the system's named mutex or manual-reset event, named by the full
 * "Local\..." string once sessionLocalWord has accepted it. A NamedMutex is held for as long as
 * its handle is open. A second create of the same name finds ERROR_ALREADY_EXISTS. Here semName_
 * stays empty and RemoveName does nothing.
 */
#include <utility>

#include "core/win32.h"
#include "platform/session_objects.h"

namespace velmor::platform {

namespace {

using core::Error;

// The system's name of a session-local object: refused like on Linux unless it is "Local\" and
// a plain word.
core::Result<std::wstring> objectName(std::string_view name) {
  auto word = sessionLocalWord(name);
  if (!word) return word.error();
  // The word is only checked; the system gets the whole name, prefix included.
  return core::Widen(name);
}

HANDLE handleOf(void* object) { return static_cast<HANDLE>(object); }

}  // namespace

// The handle is not inheritable (no security attributes): a started program never keeps the
// mutex alive after its holder closes it.
core::Result<NamedMutex> NamedMutex::Create(std::string_view name) {
  auto wide = objectName(name);
  if (!wide) return wide.error();
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide->c_str());
  if (mutex == nullptr) return core::LastWindowsError("create mutex " + std::string(name));
  core::UniqueFd held(core::FdFromHandle(mutex));
  // CreateMutexW also succeeds on an existing mutex, and only the last error tells the two cases
  // apart. The mutex is created unowned, so the open handle is what marks the holder.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return ErrAlreadyExists();
  return NamedMutex(std::move(held));
}

core::Result<NamedEvent> NamedEvent::Create(std::string_view name) {
  auto wide = objectName(name);
  if (!wide) return wide.error();
  // TRUE makes it manual-reset, so it stays signalled, and FALSE makes it start unsignalled.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, wide->c_str());
  if (event == nullptr) return core::LastWindowsError("create event " + std::string(name));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(event);
    return core::WindowsError("create event " + std::string(name), ERROR_ALREADY_EXISTS);
  }
  return NamedEvent(event, {}, true);
}

core::Result<NamedEvent> NamedEvent::Open(std::string_view name) {
  auto wide = objectName(name);
  if (!wide) return wide.error();
  HANDLE event = ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wide->c_str());
  if (event == nullptr) return core::LastWindowsError("open event " + std::string(name));
  return NamedEvent(event, {}, false);
}

void NamedEvent::Close() {
  if (object_ == nullptr) return;
  ::CloseHandle(handleOf(object_));
  object_ = nullptr;
  owner_ = false;
}

void NamedEvent::RemoveName() {}

Error NamedEvent::Signal() {
  if (object_ == nullptr) return Error::New("signal event: closed");
  if (!::SetEvent(handleOf(object_))) return core::LastWindowsError("signal event");
  return {};
}

bool NamedEvent::Signalled() const {
  // A zero timeout tests the state without waiting.
  return object_ != nullptr && ::WaitForSingleObject(handleOf(object_), 0) == WAIT_OBJECT_0;
}

}  // namespace velmor::platform
