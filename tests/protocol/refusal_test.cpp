#include "protocol/refusal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmor::protocol {
namespace {

struct Known {
  Refusal code;
  std::string text;  // with the limits of a server that keeps the defaults (64 and 150)
  std::int64_t limit = 0;
};

// The whole list, as it must appear on the wire.
const std::vector<Known>& known() {
  static const std::vector<Known> list = {
      {Refusal::clientConnected, "Этот клиент уже подключён"},
      {Refusal::serverBusy, "Сервер занят. Повторите позже."},
      {Refusal::deviceConnected, "Это устройство уже подключено"},
      {Refusal::tooManyAttempts, "Слишком много попыток. Повторите через минуту."},
      {Refusal::wrongBuild, "Эта сборка клиента не подходит к серверу"},
      {Refusal::badDevice, "Некорректные данные устройства"},
      {Refusal::badSignature, "Не подтверждена подлинность устройства"},
      {Refusal::noAddresses, "Закончились виртуальные IP"},
      {Refusal::tooManyActions, "Слишком много операций. Подождите минуту."},
      {Refusal::badCreate, "Название: 1–64 байта; пароль: 8–128 байт"},
      {Refusal::tooManyNetworks, "Не более 64 сетей на устройстве", 64},
      {Refusal::nameExists, "Сеть с таким названием уже существует"},
      {Refusal::serverNetworkLimit, "Достигнут лимит сетей на сервере"},
      {Refusal::networkNotFound, "Сеть не найдена"},
      {Refusal::wrongPassword, "Неверный пароль сети"},
      {Refusal::alreadyMember, "Вы уже участник этой сети"},
      {Refusal::networkFull, "В сети уже 150 компьютеров", 150},
      {Refusal::ownerLeaves, "Владелец должен удалить сеть или передать владение"},
      {Refusal::notAdmin, "Недостаточно прав администратора сети"},
      {Refusal::badName, "Некорректное название"},
      {Refusal::nameTaken, "Название уже занято"},
      {Refusal::badPassword, "Пароль: 8–128 байт"},
      {Refusal::memberNotFound, "Компьютер не найден в сети"},
      {Refusal::deviceNotFound, "Устройство не найдено"},
      {Refusal::onlyOwnerTransfers, "Передать владение может только владелец"},
      {Refusal::alreadyOwner, "Вы уже владелец"},
      {Refusal::ownerUntouchable, "Нельзя изменить права или удалить владельца"},
      {Refusal::pickAnother, "Выберите другой компьютер"},
      {Refusal::unknownOperation, "Неизвестная операция"},
      {Refusal::onlyOwnerDeletes, "Удалить сеть может только владелец"},
  };
  return list;
}

TEST(Refusal, EveryCodeHasItsTextAndReadsBack) {
  for (const auto& k : known()) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(RefusalText(k.code, k.limit), k.text);
    EXPECT_EQ(ReadRefusal(k.text), k.code);
    EXPECT_EQ(NamesLimit(k.code), k.limit != 0);
  }
}

TEST(Refusal, TheListAboveIsTheWholeList) {
  std::vector<Refusal> listed;
  for (const auto& k : known()) listed.push_back(k.code);
  const auto all = AllRefusals();
  EXPECT_EQ(std::vector<Refusal>(all.begin(), all.end()), listed);
  EXPECT_EQ(std::find(all.begin(), all.end(), Refusal::other), all.end());
}

TEST(Refusal, ALimitShowsAsItsNumberAndReadsBackWhateverItIs) {
  struct Case {
    Refusal code;
    std::int64_t limit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Refusal::tooManyNetworks, 2, "Не более 2 сетей на устройстве"},
      {Refusal::tooManyNetworks, 0, "Не более 0 сетей на устройстве"},
      {Refusal::tooManyNetworks, 1000000, "Не более 1000000 сетей на устройстве"},
      {Refusal::networkFull, 5, "В сети уже 5 компьютеров"},
      {Refusal::networkFull, 9223372036854775807, "В сети уже 9223372036854775807 компьютеров"},
      {Refusal::networkFull, -1, "В сети уже -1 компьютеров"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RefusalText(c.code, c.limit), c.text);
    EXPECT_EQ(ReadRefusal(c.text), c.code);
  }
}

TEST(Refusal, ATextWithoutANumberIgnoresTheLimit) {
  EXPECT_EQ(RefusalText(Refusal::serverBusy, 7), "Сервер занят. Повторите позже.");
  EXPECT_EQ(RefusalText(Refusal::other, 7), "");
}

TEST(Refusal, AnyOtherTextIsOther) {
  for (const std::string text : {
           "",
           "Устройство заблокировано",
           "сервер занят. повторите позже.",
           "Сервер занят. Повторите позже. ",
           " Сеть не найдена",
           "Server busy",
           "Не более  сетей на устройстве",
           "Не более сетей на устройстве",
           "Не более 6x сетей на устройстве",
           "Не более 64 сетей на устройстве.",
           "Не более - сетей на устройстве",
           "В сети уже %d компьютеров",
           "В сети уже 1 5 компьютеров",
       }) {
    EXPECT_EQ(ReadRefusal(text), Refusal::other) << text;
  }
}

}  // namespace
}  // namespace velmor::protocol
