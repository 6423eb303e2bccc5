/*
 * The Linux and Windows forms share this code: NamedEvent's moves and destructor, which go through
 * each platform's Close, the common "already exists" error, and the name check that both platforms
 * build their object names from.
 */
#include "platform/session_objects.h"

#include <utility>

namespace velmor::platform {

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)),
      semName_(std::move(other.semName_)),
      owner_(std::exchange(other.owner_, false)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    // Releases what this event held before taking the other's; the source is left empty and not
    // the owner, so its own Close then does nothing.
    Close();
    object_ = std::exchange(other.object_, nullptr);
    semName_ = std::move(other.semName_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

NamedEvent::~NamedEvent() { Close(); }

const core::Error& ErrAlreadyExists() {
  static const core::Error e = core::Error::New("already exists");
  return e;
}

core::Result<std::string> sessionLocalWord(std::string_view name) {
  if (name.substr(0, kLocalPrefix.size()) != kLocalPrefix)
    return core::Error::New("not a session-local name: " + std::string(name));
  std::string_view word = name.substr(kLocalPrefix.size());
  // For example "Local\run-1.x" gives "run-1.x", while "Local\", "Local\.." and a 201-character
  // word are refused.
  bool plain = !word.empty() && word != "." && word != ".." && word.size() <= 200;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    plain = plain && ok;
  }
  if (!plain) return core::Error::New("invalid session-local name: " + std::string(name));
  return std::string(word);
}

}  // namespace velmor::platform
