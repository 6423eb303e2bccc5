// How the engine reads the server's refusal: a few answers mean "try again later", everything
// else is the server's final word and is shown to the user as it is.
#include <array>
#include <string>
#include <string_view>

#include "core/json.h"
#include "desktop/client.h"

namespace velmor::desktop {
namespace {

constexpr std::array<std::string_view, 4> kRetryableRefusals = {
    "Этот клиент уже подключён",
    "Сервер занят. Повторите позже.",
    "Это устройство уже подключено",
    "Слишком много попыток. Повторите через минуту.",
};

}  // namespace

core::Error failure(core::ByteView payload) {
  std::string text;
  if (core::json::Decode(core::as_text(payload), text))
    return core::Error::Fatal("Некорректный ответ сервера");
  for (const auto retryable : kRetryableRefusals)
    if (text == retryable) return core::Error::New(std::move(text));
  return core::Error::Fatal(std::move(text));
}

}  // namespace velmor::desktop
