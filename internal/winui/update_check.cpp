#include "winui/update_check.h"

#include <thread>

#include "core/context.h"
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

std::string fillVersion(const std::string& format, const std::string& version) {
  std::string out = format;
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, version);
  return out;
}

void runCheck(const updateParts& parts, const std::function<std::string(std::string_view)>& tr) {
  auto found = parts.check([&](const std::string& version) {
    return parts.confirm(fillVersion(tr(kUpdateQuestionFormat), version));
  });
  if (!found) {
    if (auto text = checkOutcomeText(found.error()); !text.empty()) parts.message(tr(text));
    return;
  }
  if (auto text = installOutcomeText(parts.install(*found)); !text.empty()) parts.message(tr(text));
}

}  // namespace

std::string_view checkOutcomeText(const core::Error& err) {
  if (!err || err.is(updater::ErrUpdateDeclined())) return {};
  if (err.is(updater::ErrNoNewerRelease())) return kUpToDateText;
  return kCheckFailedText;
}

// The installer's own failures are plain exit statuses and signals; an error with a system
// code is one of starting it.
std::string_view installOutcomeText(const core::Error& err) {
  if (!err) return {};
  return err.code() != 0 ? kStartFailedText : kInstallFailedText;
}

updateParts systemUpdateParts(std::function<bool(const std::string&)> confirm,
                              std::function<void(const std::string&)> message) {
  updateParts parts;
  parts.check = [](const std::function<bool(const std::string&)>& ask) {
    return updater::checkConfigured(core::Context::Background(), ask);
  };
  parts.install = [](const std::string& path) {
    return updater::runInstaller(core::Context::Background(), path, kManualUpdateArguments);
  };
  parts.confirm = std::move(confirm);
  parts.message = std::move(message);
  return parts;
}

bool UpdateCheck::start(updateParts parts, std::function<std::string(std::string_view)> tr) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) {
    parts.message(tr(kUpdateRunningText));
    return false;
  }
  std::thread([this, parts = std::move(parts), tr = std::move(tr)] {
    runCheck(parts, tr);
    running_.store(false);
  }).detach();
  return true;
}

}  // namespace velmor::winui
