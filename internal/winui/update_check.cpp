/*
 * Runs the manual update check off the window thread. UpdateCheck::start launches runCheck on a
 * jthread sharing the cancellable ctx_. runCheck calls parts.check, whose callback goes through
 * parts.confirm, then parts.install with the path found. Each outcome becomes a message through
 * checkOutcomeText and installOutcomeText. askOnThreadOf lets that worker block on a question
 * asked on a Qt object's thread; the destructor cancels ctx_ and joins the worker.
 */
#include "winui/update_check.h"

#include <QMetaObject>
#include <QObject>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "updater/check.h"
#include "updater/errors.h"
#include "updater/start_installer.h"

namespace velmor::winui {
namespace {

constexpr std::string_view kUpToDateText = "Установлена актуальная версия Velmor.";
constexpr std::string_view kCheckFailedText =
    "Не удалось проверить или загрузить обновление. Проверьте подключение и настройки прокси, "
    "затем повторите попытку.";
constexpr std::string_view kStartFailedText = "Не удалось запустить установщик обновления.";
constexpr std::string_view kInstallFailedText =
    "Не удалось установить обновление. Возможно, другая установка уже выполняется.";

const std::vector<std::string> kManualUpdateArguments{"--manual-update"};

// The first answer counts: the user's, or "no" when the task's context ends first.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> yes;

  // Whoever calls first decides; later calls find yes set and only notify again. This lets the
  // real answer and a cancellation race without harm.
  void give(bool value) {
    std::lock_guard lock(mu);
    if (!yes) yes = value;
    cv.notify_all();
  }
};

void runCheck(const core::Context& ctx, const UpdateParts& parts) {
  // The confirm callback takes the same ctx, so ending the task also ends any question still
  // waiting.
  auto found =
      parts.check(ctx, [&](const std::string& version) { return parts.confirm(ctx, version); });
  // Declining gives an empty text and so no message, but the check still stops here.
  if (!found) {
    if (auto text = checkOutcomeText(found.error()); !text.empty())
      parts.message(std::string(text));
    return;
  }
  // found holds the installer path returned by check.
  if (auto text = installOutcomeText(parts.install(ctx, *found)); !text.empty())
    parts.message(std::string(text));
}

}  // namespace

std::string_view checkOutcomeText(const core::Error& err) {
  // An empty error and a declined update both give no message. Any error other than "no newer
  // release" gives the generic failure text.
  if (!err || err.is(updater::ErrUpdateDeclined())) return {};
  if (err.is(updater::ErrNoNewerRelease())) return kUpToDateText;
  return kCheckFailedText;
}

// The installer's own failures are plain exit statuses and signals; an error with a system
// code is one of starting it.
std::string_view installOutcomeText(const core::Error& err) {
  if (!err) return {};
  // For example, an error with code 2 becomes the start-failure text, and one with code 0 the
  // install-failure text.
  return err.code() != 0 ? kStartFailedText : kInstallFailedText;
}

std::string updateQuestion(const std::function<std::string(std::string_view)>& tr,
                           const std::string& version) {
  std::string out = tr(kUpdateQuestionFormat);
  // Only the first "%s" is filled in; a translation without one is returned as it is, with no
  // version.
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, version);
  return out;
}

UpdateParts systemUpdateParts(std::function<bool(const core::Context&, const std::string&)> confirm,
                              std::function<void(const std::string&)> message) {
  UpdateParts parts;
  parts.check = [](const core::Context& ctx, const std::function<bool(const std::string&)>& ask) {
    return updater::checkConfigured(ctx, ask);
  };
  // Ending the context stops the wait, not the installer: a half-run installation is worse than
  // one that finishes after the window has gone.
  parts.install = [](const core::Context& ctx, const std::string& path) {
    return updater::runInstaller(ctx, path, kManualUpdateArguments);
  };
  parts.confirm = std::move(confirm);
  parts.message = std::move(message);
  return parts;
}

bool askOnThreadOf(QObject* owner, const core::Context& ctx, std::function<bool()> ask) {
  // Shared ownership lets the queued call and the cancel callback outlive this frame if they run
  // after it returns.
  auto answer = std::make_shared<Answer>();
  QMetaObject::invokeMethod(
      owner, [answer, ask = std::move(ask)] { answer->give(ask()); }, Qt::QueuedConnection);
  auto ended = ctx.OnCancel([answer] { answer->give(false); });
  std::unique_lock lock(answer->mu);
  // The predicate covers an answer given before the wait begins and spurious wakeups.
  answer->cv.wait(lock, [&] { return answer->yes.has_value(); });
  return *answer->yes;
}

UpdateCheck::UpdateCheck() : ctx_(core::Context::Background().WithCancel()) {}

UpdateCheck::~UpdateCheck() {
  // Cancelling before joining releases a task blocked in confirm or check, so the join can finish.
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

bool UpdateCheck::start(UpdateParts parts) {
  bool expected = false;
  // Only a caller that flips running_ from false to true goes on; a second start while a check
  // runs gets the running text.
  if (!running_.compare_exchange_strong(expected, true)) {
    parts.message(std::string(kUpdateRunningText));
    return false;
  }
  // The last check has ended; only its thread may still be finishing.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, parts = std::move(parts)] {
    runCheck(ctx_, parts);
    // This is cleared only after every message of runCheck has been given.
    running_.store(false);
  });
  return true;
}

}  // namespace velmor::winui
