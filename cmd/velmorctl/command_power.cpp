// velmorctl up, down and new-ip: the service's start, stop and new-ip operations.
#include <ostream>

#include "dial/server_address.h"
#include "velmorctl/cli.h"
#include "velmorctl/status_view.h"
#include "velmorctl/usage.h"

namespace velmor::velmorctl {

namespace {

// NewIP passes this text to ConfirmOrEnd with an empty detail, before anything is sent to the
// service.
constexpr std::string_view kNewIPQuestion =
    "Получить новый IP для этого компьютера? VPN временно отключится. Этот компьютер будет "
    "зарегистрирован как новый: в сети потребуется вступить заново, права владельца и "
    "администратора не перенесутся. Исходный ПК сохранит свой IP, сети и права. Несохранённые "
    "настройки не будут применены.";
// On failure this translated line is printed, then a blank line, then the service's own error
// text, also translated.
constexpr std::string_view kNewIPFailed =
    "Не удалось подготовить новый IP. Проверьте состояние службы Velmor и повторите попытку.";
constexpr std::string_view kNewIPDone =
    "Компьютер подготовлен для нового IP. Адрес появится после подключения к серверу. Если VPN "
    "выключен, включите его. В сети нужно вступить заново.";

}  // namespace

// No arguments are accepted. On success the status line comes from a fresh State call made after
// Start returns.
int Up(const Invocation& inv, std::span<const std::string> args) {
  auto parsed = ParseCommand(inv, "up", args, {}, kUpUsage, 0, 0);
  if (!parsed.args) return parsed.exitStatus;
  // The service starts the engine from its own stored settings; the options are not sent.
  core::Error err = inv.remote.Start({});
  if (err) {
    int status = inv.fail(err);
    // The hint is matched by error text rather than by identity. It follows the message inv.fail
    // has already printed, and the exit status from inv.fail is kept.
    if (err.text() == dial::ErrServerAddressMissing().text())
      inv.err << "Set the server with \"velmorctl settings set --server HOST:PORT\".\n";
    return status;
  }
  inv.out << StatusLine(inv.remote.State(), inv.language) << "\n";
  return kExitOk;
}

// The status printed is the one that came back with the stop answer, not a separate read.
int Down(const Invocation& inv, std::span<const std::string> args) {
  auto parsed = ParseCommand(inv, "down", args, {}, kDownUsage, 0, 0);
  if (!parsed.args) return parsed.exitStatus;
  // Unlike the window's Stop, wait for the answer: it comes once the engine has stopped.
  auto result = inv.remote.exchangeContext({}, agent::controlRequest(agent::kOpStop));
  if (result.error) return inv.fail(result.error);
  inv.out << StatusLine(result.answer.State, inv.language) << "\n";
  return kExitOk;
}

int NewIP(const Invocation& inv, std::span<const std::string> args) {
  static constexpr FlagSpec kFlags[] = {{"yes", false}};
  auto parsed = ParseCommand(inv, "new-ip", args, kFlags, kNewIPUsage, 0, 0);
  if (!parsed.args) return parsed.exitStatus;
  // The confirmation comes before the NewIP call, so declining leaves the service untouched.
  if (auto end = ConfirmOrEnd(inv, *parsed.args, kNewIPQuestion, "")) return *end;
  if (core::Error err = inv.remote.NewIP()) {
    inv.err << "velmorctl: " << inv.tr(kNewIPFailed) << "\n\n" << inv.tr(err.text()) << "\n";
    return kExitFailed;
  }
  inv.out << inv.tr(kNewIPDone) << "\n";
  return kExitOk;
}

}  // namespace velmor::velmorctl
