/*
 * Turns the tree's commands into plain data, with no toolkit involved. It chooses the context-menu
 * items a row offers from the user's role in that row's network. It also gives each command id its
 * confirmation question, op string and prompt fields. From a selected Node and the prompt inputs
 * it builds the Action record, and it derives the text to copy and the ping program call. Each
 * function stands alone, except networkAction, which takes its op from operationOf.
 */
#include "winui/network_commands.h"

#include <algorithm>

#include "core/net.h"
#include "names/zone.h"

namespace velmor::winui {
namespace {

constexpr std::string_view kOwner = "owner";
constexpr std::string_view kAdmin = "admin";

// The user's role in that network as the state lists it. It is empty when the network is not in
// the state, which grants neither owner nor manager rights.
std::string roleIn(const desktop::State& state, const std::string& networkID) {
  auto it = std::find_if(state.Networks.begin(), state.Networks.end(),
                         [&](const protocol::NetworkInfo& n) { return n.ID == networkID; });
  return it == state.Networks.end() ? std::string() : it->Role;
}

// Items for a computer row. Management items appear only for a manager acting on another computer
// that is not the owner: an admin row offers revoke, any other row offers grant. For example, an
// admin on a plain member gets copy IP, copy name if any, ping, grant and kick; the owner on an
// admin gets revoke, kick and transfer after ping.
std::vector<MenuItem> computerItems(const Node& row, const desktop::State& state, bool owner,
                                    bool manager) {
  const std::string& selfID = state.Self.ID;
  std::vector<MenuItem> items = {{kCopyIP, "Копировать IP-адрес"}};
  // Only a computer that has a name on the virtual LAN offers to copy it.
  if (!nameToCopy(row, state).empty()) items.push_back({kCopyName, "Копировать имя"});
  items.push_back({kPing, "Проверить соединение (ping)"});
  // Comparing the row's device with the state's own id keeps the user from demoting, kicking or
  // handing the network to their own computer.
  const bool other = row.DeviceID != selfID;
  if (manager && row.Role != kOwner && other) {
    if (row.Role == kAdmin)
      items.push_back({kRevokeAdmin, "Отозвать права администратора…"});
    else
      items.push_back({kGrantAdmin, "Назначить администратором…"});
    items.push_back({kKick, "Удалить компьютер из сети…"});
  }
  if (owner && other) items.push_back({kTransfer, "Передать владение сетью…"});
  return items;
}

// Items for a network row. An admin gets rename, password and leave; the owner gets rename,
// password and delete; a plain member gets only leave.
std::vector<MenuItem> networkItems(bool owner, bool manager) {
  std::vector<MenuItem> items;
  if (manager) {
    items.push_back({kRename, "Переименовать сеть…"});
    items.push_back({kChangePassword, "Изменить пароль…"});
    if (owner) items.push_back({kDeleteNetwork, "Удалить сеть…"});
  }
  // The owner cannot leave, only delete or hand the network over.
  if (!owner) items.push_back({kLeaveNetwork, "Выйти из сети…"});
  return items;
}

bool isAddress(const std::string& text) {
  return core::ParseIPv4Bytes(text) || core::ParseIPv6Bytes(text);
}

}  // namespace

// A network missing from the state leaves the role empty, so its rows get only the plain items. A
// row with a device id is a computer; any other row is a network.
std::vector<MenuItem> contextMenuItems(const desktop::State& state, const Node& selected) {
  if (selected.NetworkID.empty() || !state.Connected) return {};
  const std::string role = roleIn(state, selected.NetworkID);
  const bool owner = role == kOwner;
  const bool manager = owner || role == kAdmin;
  if (!selected.DeviceID.empty()) return computerItems(selected, state, owner, manager);
  return networkItems(owner, manager);
}

std::string_view confirmQuestion(int id) {
  switch (id) {
    case kDeleteNetwork:
      return "Удалить эту сеть для всех участников?";
    case kLeaveNetwork:
      return "Выйти из этой сети?";
    case kGrantAdmin:
      return "Выдать этому компьютеру права администратора сети?";
    case kRevokeAdmin:
      return "Отозвать права администратора у этого компьютера?";
    case kKick:
      return "Удалить этот компьютер из сети?";
    case kTransfer:
      return "Передать владение сетью этому компьютеру?";
    default:
      return {};
  }
}

std::string_view operationOf(int id) {
  switch (id) {
    case kCreate:
      return "create";
    case kJoin:
      return "join";
    case kDeleteNetwork:
      return "delete";
    case kLeaveNetwork:
      return "leave";
    case kGrantAdmin:
      return "grant";
    case kRevokeAdmin:
      return "revoke";
    case kKick:
      return "kick";
    case kRename:
      return "rename";
    case kChangePassword:
      return "password";
    case kTransfer:
      return "transfer";
    default:
      return {};
  }
}

protocol::Action networkAction(int id, const Node& selected,
                               const std::vector<std::string>& inputs) {
  protocol::Action action;
  action.Op = std::string(operationOf(id));
  // Missing inputs read as empty strings rather than indexing past the vector, so a prompt
  // answered with fewer fields still builds a record.
  auto input = [&](std::size_t i) { return i < inputs.size() ? inputs[i] : std::string(); };
  switch (id) {
    case kCreate:
    case kJoin:
      action.Name = input(0);
      action.Password = input(1);
      break;
    case kRename:
    case kChangePassword:
      // The single prompt input fills both Name and Password, and the op sent with it is rename or
      // password.
      action.NetworkID = selected.NetworkID;
      action.Name = input(0);
      action.Password = input(0);
      break;
    // Delete, leave, grant, revoke, kick and transfer target the row. On a network row the device
    // id, and so TargetID, is empty. An id unknown to operationOf also lands here, with an empty
    // Op.
    default:
      action.NetworkID = selected.NetworkID;
      action.TargetID = selected.DeviceID;
      break;
  }
  return action;
}

// A network row carries no IP of its own, so it falls back to this computer's address.
std::string addressToCopy(const Node& selected, const desktop::State& state) {
  return selected.IP.empty() ? state.Self.IP : selected.IP;
}

// Only a device listed under the row's own network has a name. The zone is built from every
// network, so a name shared across networks comes out qualified.
std::string nameToCopy(const Node& selected, const desktop::State& state) {
  const auto network = std::find_if(state.Networks.begin(), state.Networks.end(),
                                    [&](const auto& n) { return n.ID == selected.NetworkID; });
  if (network == state.Networks.end()) return {};
  const auto device = std::find_if(network->Devices.begin(), network->Devices.end(),
                                   [&](const auto& d) { return d.ID == selected.DeviceID; });
  if (device == network->Devices.end()) return {};
  return names::Zone::Build(state.Self, state.Networks).NameOf(*network, *device);
}

// The text is checked as an IPv4 or IPv6 address first, so an empty or malformed IP yields no call
// at all.
std::optional<ProgramCall> pingWindow(const std::string& ip) {
  if (!isAddress(ip)) return std::nullopt;
  // The system's ping runs until stopped, in the terminal the system names as its default.
  return ProgramCall{"x-terminal-emulator", {"-e", "ping", ip}};
}

// secret runs parallel to labels, with true marking a password field. Ids that take no input give
// nothing.
std::optional<PromptRequest> promptOf(int id) {
  switch (id) {
    case kCreate:
      return PromptRequest{
          "Создать сеть", {"Название сети", "Пароль сети (не менее 8 символов)"}, {false, true}};
    case kJoin:
      return PromptRequest{"Присоединиться к сети",
                           {"Название сети", "Пароль сети (не менее 8 символов)"},
                           {false, true}};
    case kRename:
      return PromptRequest{"Переименовать сеть", {"Новое название"}, {false}};
    case kChangePassword:
      return PromptRequest{"Изменить пароль сети", {"Новый пароль (не менее 8 символов)"}, {true}};
    default:
      return std::nullopt;
  }
}

}  // namespace velmor::winui
