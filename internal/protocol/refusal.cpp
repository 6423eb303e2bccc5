#include "protocol/refusal.h"

#include <algorithm>
#include <array>

namespace velmor::protocol {
namespace {

// Where a text names a limit; the number stands there on the wire.
constexpr std::string_view kLimitMark = "%d";

struct Entry {
  Refusal code;
  std::string_view text;  // the limit, if any, at kLimitMark
};

// The texts as they travel, byte for byte.
constexpr std::array kEntries = {
    Entry{Refusal::clientConnected, "Этот клиент уже подключён"},
    Entry{Refusal::serverBusy, "Сервер занят. Повторите позже."},
    Entry{Refusal::deviceConnected, "Это устройство уже подключено"},
    Entry{Refusal::tooManyAttempts, "Слишком много попыток. Повторите через минуту."},
    Entry{Refusal::wrongBuild, "Эта сборка клиента не подходит к серверу"},
    Entry{Refusal::badDevice, "Некорректные данные устройства"},
    Entry{Refusal::badSignature, "Не подтверждена подлинность устройства"},
    Entry{Refusal::noAddresses, "Закончились виртуальные IP"},
    Entry{Refusal::tooManyActions, "Слишком много операций. Подождите минуту."},
    Entry{Refusal::badCreate, "Название: 1–64 байта; пароль: 8–128 байт"},
    Entry{Refusal::tooManyNetworks, "Не более %d сетей на устройстве"},
    Entry{Refusal::nameExists, "Сеть с таким названием уже существует"},
    Entry{Refusal::serverNetworkLimit, "Достигнут лимит сетей на сервере"},
    Entry{Refusal::networkNotFound, "Сеть не найдена"},
    Entry{Refusal::wrongPassword, "Неверный пароль сети"},
    Entry{Refusal::alreadyMember, "Вы уже участник этой сети"},
    Entry{Refusal::networkFull, "В сети уже %d компьютеров"},
    Entry{Refusal::ownerLeaves, "Владелец должен удалить сеть или передать владение"},
    Entry{Refusal::notAdmin, "Недостаточно прав администратора сети"},
    Entry{Refusal::badName, "Некорректное название"},
    Entry{Refusal::nameTaken, "Название уже занято"},
    Entry{Refusal::badPassword, "Пароль: 8–128 байт"},
    Entry{Refusal::memberNotFound, "Компьютер не найден в сети"},
    Entry{Refusal::deviceNotFound, "Устройство не найдено"},
    Entry{Refusal::onlyOwnerTransfers, "Передать владение может только владелец"},
    Entry{Refusal::alreadyOwner, "Вы уже владелец"},
    Entry{Refusal::ownerUntouchable, "Нельзя изменить права или удалить владельца"},
    Entry{Refusal::pickAnother, "Выберите другой компьютер"},
    Entry{Refusal::unknownOperation, "Неизвестная операция"},
    Entry{Refusal::onlyOwnerDeletes, "Удалить сеть может только владелец"},
};

constexpr auto kCodes = [] {
  std::array<Refusal, kEntries.size()> codes{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) codes[i] = kEntries[i].code;
  return codes;
}();

const Entry* find(Refusal code) {
  auto it = std::find_if(kEntries.begin(), kEntries.end(),
                         [code](const Entry& e) { return e.code == code; });
  return it == kEntries.end() ? nullptr : &*it;
}

// An optional minus sign and at least one decimal digit, nothing else.
bool isNumber(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool matches(std::string_view pattern, std::string_view text) {
  const auto mark = pattern.find(kLimitMark);
  if (mark == std::string_view::npos) return text == pattern;
  const auto head = pattern.substr(0, mark);
  const auto tail = pattern.substr(mark + kLimitMark.size());
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
    return false;
  return isNumber(text.substr(head.size(), text.size() - head.size() - tail.size()));
}

}  // namespace

std::span<const Refusal> AllRefusals() { return kCodes; }

bool NamesLimit(Refusal code) {
  const Entry* e = find(code);
  return e && e->text.find(kLimitMark) != std::string_view::npos;
}

std::string RefusalText(Refusal code, std::int64_t limit) {
  const Entry* e = find(code);
  if (!e) return {};
  std::string text(e->text);
  if (const auto mark = text.find(kLimitMark); mark != std::string::npos)
    text.replace(mark, kLimitMark.size(), std::to_string(limit));
  return text;
}

Refusal ReadRefusal(std::string_view text) {
  for (const auto& e : kEntries)
    if (matches(e.text, text)) return e.code;
  return Refusal::other;
}

}  // namespace velmor::protocol
