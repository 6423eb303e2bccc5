// How the engine reads the server's refusal: a few answers mean "try again later", everything
// else is the server's final word and is shown to the user as it is.
#include <string>

#include "core/json.h"
#include "desktop/session.h"
#include "protocol/refusal.h"

namespace velmor::desktop {
namespace {

bool retryLater(protocol::Refusal code) {
  using protocol::Refusal;
  switch (code) {
    case Refusal::clientConnected:
    case Refusal::serverBusy:
    case Refusal::deviceConnected:
    case Refusal::tooManyAttempts:
      return true;
    default:
      return false;
  }
}

}  // namespace

core::Error failure(core::ByteView payload) {
  std::string text;
  if (core::json::Decode(core::as_text(payload), text))
    return core::Error::Fatal("Некорректный ответ сервера");
  if (retryLater(protocol::ReadRefusal(text))) return core::Error::New(std::move(text));
  return core::Error::Fatal(std::move(text));
}

}  // namespace velmor::desktop
