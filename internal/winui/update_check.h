// The manual "check for updates" of the window: one check at a time, the user asked before a
// newer release is fetched, its installer started and waited for, and each outcome put into the
// message the user sees.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

class QObject;

namespace velmor::winui {

inline constexpr std::string_view kUpdateRunningText = "Проверка обновлений уже выполняется.";
inline constexpr std::string_view kUpdateQuestionFormat =
    "Доступна версия %s. Обновить сейчас? На время установки VPN отключится, затем программа "
    "запустится автоматически.";

// The message for the outcome of the check, empty when there is none to show (declined).
std::string_view checkOutcomeText(const core::Error& err);
// The message for the outcome of the installer, empty on success.
std::string_view installOutcomeText(const core::Error& err);
// The question asked before version is installed, in the language of tr.
std::string updateQuestion(const std::function<std::string(std::string_view)>& tr,
                           const std::string& version);

// The parts of a check; the program uses the updater's, tests their own. The task passes its
// context to each: when it ends, a part returns as soon as it can.
struct UpdateParts {
  // Checks with the machine's settings; the callback asks the user about a newer version.
  std::function<core::Result<std::string>(const core::Context&,
                                          const std::function<bool(const std::string&)>&)>
      check;
  std::function<core::Error(const core::Context&, const std::string& path)> install;
  // Asks whether to install version and waits for the answer; false once the context ends.
  std::function<bool(const core::Context&, const std::string& version)> confirm;
  // Shows a message, never blocks; the text is the untranslated one, the shower translates it.
  std::function<void(const std::string& text)> message;
};

UpdateParts systemUpdateParts(std::function<bool(const core::Context&, const std::string&)> confirm,
                              std::function<void(const std::string&)> message);

// Runs ask on the thread of owner and waits for its answer: false when ctx ends first. The call
// is dropped, and the answer never comes, once owner is gone; so owner must outlive the wait or
// end ctx before it goes.
bool askOnThreadOf(QObject* owner, const core::Context& ctx, std::function<bool()> ask);

// One manual check at a time, in a task the check owns: destroying it ends the task's context
// and waits for the task, so that nothing the check was given is used after its owner is gone.
// start is called from one thread.
class UpdateCheck {
 public:
  UpdateCheck();
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;
  ~UpdateCheck();

  // Starts a check unless one runs; then shows the running text through message and returns
  // false.
  bool start(UpdateParts parts);
  bool running() const { return running_.load(); }

 private:
  core::Context ctx_;
  std::atomic<bool> running_{false};
  std::jthread task_;
};

}  // namespace velmor::winui
