// The manual "check for updates" of the window: one check at a time, the user asked before a
// newer release is fetched, its installer started and waited for, and each outcome put into the
// message the user sees.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace velmor::winui {

inline constexpr std::string_view kUpdateRunningText = "Проверка обновлений уже выполняется.";
inline constexpr std::string_view kUpdateQuestionFormat =
    "Доступна версия %s. Обновить сейчас? На время установки VPN отключится, затем программа "
    "запустится автоматически.";

// The message for the outcome of the check, empty when there is none to show (declined).
std::string_view checkOutcomeText(const core::Error& err);
// The message for the outcome of the installer, empty on success.
std::string_view installOutcomeText(const core::Error& err);

// The parts of a check; the program uses the updater's, tests their own.
struct updateParts {
  // Checks with the machine's settings; the callback asks the user about a newer version.
  std::function<core::Result<std::string>(const std::function<bool(const std::string&)>&)> check;
  std::function<core::Error(const std::string& path)> install;
  std::function<bool(const std::string& question)> confirm;  // may block its caller
  std::function<void(const std::string& text)> message;      // shows a message, never blocks
};

updateParts systemUpdateParts(std::function<bool(const std::string&)> confirm,
                              std::function<void(const std::string&)> message);

// One manual check at a time. Thread-safe; the check runs in a task of its own.
class UpdateCheck {
 public:
  // Starts a check unless one runs; then shows the running text through message and returns
  // false. tr is used from the task.
  bool start(updateParts parts, std::function<std::string(std::string_view)> tr);
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

}  // namespace velmor::winui
