// velmorctl network and member: the window's network operations, sent as actions to the server
// through the service. The server answers later in the state's notice; the command waits for it,
// so that its exit status says whether the operation worked.
#include <chrono>
#include <ostream>
#include <thread>

#include "velmorctl/cli.h"
#include "velmorctl/status_view.h"
#include "velmorctl/terminal.h"
#include "velmorctl/usage.h"

namespace velmor::velmorctl {

namespace {

// How long to wait for the server's answer to an action, and how often to look.
constexpr std::chrono::seconds kAnswerWait{15};
// With a 15 s deadline and a 300 ms sleep before each look, sendAndWait asks for the state at most
// about 50 times (15000 / 300). Each state request adds its own time, so in practice there are
// fewer looks.
constexpr std::chrono::milliseconds kAnswerPoll{300};

// connectedState returns this text as its error when the state reports that the VPN is not
// connected to the server.
constexpr std::string_view kWaitForServer = "Сначала дождитесь подключения к серверу.";
constexpr std::string_view kNetworkNotFound = "Сеть не найдена";
constexpr std::string_view kComputerNotFound = "Компьютер не найден в сети";
// sendAndWait treats a new notice that begins with this prefix as a failed action and exits
// through inv.fail with the notice's text.
constexpr std::string_view kErrorNotice = "Ошибка:";

// Each entry pairs the op string sent to the server with the confirmation question that Member
// passes to ConfirmOrEnd.
struct MemberAction {
  std::string_view op;
  std::string_view question;
};

// These four ops are the only action words Member accepts. Any other first word ends in a usage
// error before any flags are parsed.
constexpr MemberAction kMemberActions[] = {
    {"grant", "Выдать этому компьютеру права администратора сети?"},
    {"revoke", "Отозвать права администратора у этого компьютера?"},
    {"kick", "Удалить этот компьютер из сети?"},
    {"transfer", "Передать владение сетью этому компьютеру?"},
};

// The state, when the VPN is connected to the server: network operations need the server.
core::Result<desktop::State> connectedState(const Invocation& inv) {
  // An empty context and the state op fetch the current state. A transport error is handed back
  // unchanged, and the state is not checked.
  auto result = inv.remote.exchangeContext({}, agent::controlRequest(agent::kOpState));
  if (result.error) return result.error;
  // A state that is not connected is discarded and only the error goes back, so no network command
  // runs offline.
  if (!result.answer.State.Connected) return core::Error::New(std::string(kWaitForServer));
  return std::move(result.answer.State);
}

// A network by ID, else by its unique name.
core::Result<protocol::NetworkInfo> findNetwork(const desktop::State& state, std::string_view ref) {
  // The ID pass covers the whole list before any name is compared. An exact ID therefore wins even
  // when another network happens to be named with that same string.
  for (const auto& n : state.Networks)
    if (n.ID == ref) return n;
  const protocol::NetworkInfo* found = nullptr;
  for (const auto& n : state.Networks) {
    if (n.Name != ref) continue;
    // A second name match ends the search at once with the ambiguity error, so a shared name never
    // silently picks the first network.
    if (found)
      return core::Error::New("more than one network is named \"" + std::string(ref) +
                              "\": give its ID (see \"velmorctl status --json\")");
    found = &n;
  }
  if (!found) return core::Error::New(std::string(kNetworkNotFound));
  return *found;
}

// A member by ID or IP, else by its unique name.
core::Result<protocol::DeviceInfo> findComputer(const protocol::NetworkInfo& network,
                                                std::string_view ref) {
  // The IP test is skipped for members with an empty IP, so a member without an address cannot
  // match through its IP. IDs and IPs are tried before names, which must be unique.
  for (const auto& d : network.Devices)
    if (d.ID == ref || (!d.IP.empty() && d.IP == ref)) return d;
  const protocol::DeviceInfo* found = nullptr;
  for (const auto& d : network.Devices) {
    if (d.Name != ref) continue;
    if (found)
      return core::Error::New("more than one computer is named \"" + std::string(ref) +
                              "\": give its IP or ID (see \"velmorctl status --json\")");
    found = &d;
  }
  if (!found) return core::Error::New(std::string(kComputerNotFound));
  return *found;
}

// With --password-stdin the secret comes from stdin with no prompt. Otherwise the translated
// promptKey is shown. Only the no-terminal error is replaced by a hint; every other read error
// passes through unchanged.
core::Result<std::string> readPassword(const Invocation& inv, const ParsedArgs& args,
                                       std::string_view promptKey) {
  if (args.has("password-stdin")) return ReadSecretFromStdin();
  auto secret = ReadSecret(inv.tr(promptKey));
  if (!secret && secret.error().is(ErrNoTerminal()))
    return core::Error::New("no terminal to read the password from: use --password-stdin");
  return secret;
}

// Sends the action and waits for the server's answer (the next notice).
int sendAndWait(const Invocation& inv, const desktop::State& before,
                const protocol::Action& action) {
  // A failure to send ends the command before any waiting. `before` comes from the state read
  // earlier, and its NoticeID is the baseline that marks an answer.
  if (core::Error err = inv.remote.Action(action)) return inv.fail(err);
  auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The loop sleeps first, so the first look happens one poll interval after sending. A failed
    // state request ends the wait at once with that error.
    std::this_thread::sleep_for(kAnswerPoll);
    auto result = inv.remote.exchangeContext({}, agent::controlRequest(agent::kOpState));
    if (result.error) return inv.fail(result.error);
    const desktop::State& now = result.answer.State;
    // Any change of NoticeID since `before` is taken as the answer. An unchanged ID means another
    // look, until the deadline passes.
    if (now.NoticeID == before.NoticeID) continue;
    if (now.Notice.starts_with(kErrorNotice)) return inv.fail(now.Notice);
    // A new but empty notice still counts as success; it just prints nothing.
    if (!now.Notice.empty()) inv.out << inv.tr(now.Notice) << "\n";
    return kExitOk;
  }
  // Reaching the deadline exits with failure even though the action was sent, so the server may
  // still apply it later.
  return inv.fail(
      "the server has not answered yet; \"velmorctl status\" shows whether it took effect");
}

// The connection is checked before the password is read, so a disconnected VPN fails without
// asking for a password. The single positional is the network name.
int createOrJoin(const Invocation& inv, std::string_view op, std::span<const std::string> args) {
  static constexpr FlagSpec kFlags[] = {{"password-stdin", false}};
  bool create = op == "create";
  auto parsed = ParseCommand(inv, create ? "network create" : "network join", args, kFlags,
                             create ? kNetworkCreateUsage : kNetworkJoinUsage, 1, 1);
  if (!parsed.args) return parsed.exitStatus;
  auto state = connectedState(inv);
  if (!state) return inv.fail(state.error());
  auto password = readPassword(inv, *parsed.args, "Пароль сети (не менее 8 символов)");
  if (!password) return inv.fail(password.error());
  protocol::Action action;
  action.Op = std::string(op);
  // Sent as entered: the limits and their messages come from the server.
  action.Name = parsed.args->positional[0];
  action.Password = *password;
  return sendAndWait(inv, *state, action);
}

int renameOrPassword(const Invocation& inv, std::string_view op,
                     std::span<const std::string> args) {
  static constexpr FlagSpec kPasswordFlags[] = {{"password-stdin", false}};
  bool rename = op == "rename";
  // rename takes two positionals (network, new name) and no flags. password takes one positional
  // (network) plus --password-stdin and reads the new value as a secret.
  auto parsed = rename ? ParseCommand(inv, "network rename", args, {}, kNetworkRenameUsage, 2, 2)
                       : ParseCommand(inv, "network password", args, kPasswordFlags,
                                      kNetworkPasswordUsage, 1, 1);
  if (!parsed.args) return parsed.exitStatus;
  auto state = connectedState(inv);
  if (!state) return inv.fail(state.error());
  // The network is looked up by ID or unique name before a password is asked for, so an unknown
  // network fails first.
  auto network = findNetwork(*state, parsed.args->positional[0]);
  if (!network) return inv.fail(network.error());
  std::string value;
  if (rename) {
    value = parsed.args->positional[1];
  } else {
    auto password = readPassword(inv, *parsed.args, "Новый пароль (не менее 8 символов)");
    if (!password) return inv.fail(password.error());
    value = *password;
  }
  // As the window sends them: the new value in both Name and Password.
  protocol::Action action;
  action.Op = std::string(op);
  action.NetworkID = network->ID;
  action.Name = value;
  action.Password = value;
  return sendAndWait(inv, *state, action);
}

// The network is resolved before confirming, so the question can show its stored Name rather than
// the ID or name the user typed.
int deleteOrLeave(const Invocation& inv, std::string_view op, std::span<const std::string> args) {
  static constexpr FlagSpec kFlags[] = {{"yes", false}};
  bool del = op == "delete";
  auto parsed = ParseCommand(inv, del ? "network delete" : "network leave", args, kFlags,
                             del ? kNetworkDeleteUsage : kNetworkLeaveUsage, 1, 1);
  if (!parsed.args) return parsed.exitStatus;
  auto state = connectedState(inv);
  if (!state) return inv.fail(state.error());
  auto network = findNetwork(*state, parsed.args->positional[0]);
  if (!network) return inv.fail(network.error());
  std::string_view question = del ? "Удалить эту сеть для всех участников?" : "Выйти из этой сети?";
  // When ConfirmOrEnd yields a status, the command ends with it and no action is sent.
  if (auto end = ConfirmOrEnd(inv, *parsed.args, question, network->Name)) return *end;
  protocol::Action action;
  action.Op = std::string(op);
  action.NetworkID = network->ID;
  return sendAndWait(inv, *state, action);
}

}  // namespace

// args[0] picks the subcommand and the remaining words go to its handler. The three help spellings
// print the usage and exit with success.
int Network(const Invocation& inv, std::span<const std::string> args) {
  if (args.empty()) return UsageError(inv, "missing subcommand", "network");
  const std::string& sub = args[0];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    inv.out << kNetworkUsage;
    return kExitOk;
  }
  auto rest = args.subspan(1);
  if (sub == "create" || sub == "join") return createOrJoin(inv, sub, rest);
  if (sub == "rename" || sub == "password") return renameOrPassword(inv, sub, rest);
  if (sub == "delete" || sub == "leave") return deleteOrLeave(inv, sub, rest);
  return UsageError(inv, "unknown subcommand \"" + sub + "\"", "network");
}

int Member(const Invocation& inv, std::span<const std::string> args) {
  if (args.empty()) return UsageError(inv, "missing action", "member");
  const std::string& sub = args[0];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    inv.out << kMemberUsage;
    return kExitOk;
  }
  const MemberAction* chosen = nullptr;
  for (const auto& m : kMemberActions)
    if (m.op == sub) chosen = &m;
  if (!chosen) return UsageError(inv, "unknown action \"" + sub + "\"", "member");
  static constexpr FlagSpec kFlags[] = {{"yes", false}};
  // The parse starts after the action word. Exactly two positionals follow: the network, then the
  // computer inside it.
  auto parsed = ParseCommand(inv, "member", args.subspan(1), kFlags, kMemberUsage, 2, 2);
  if (!parsed.args) return parsed.exitStatus;
  auto state = connectedState(inv);
  if (!state) return inv.fail(state.error());
  auto network = findNetwork(*state, parsed.args->positional[0]);
  if (!network) return inv.fail(network.error());
  auto computer = findComputer(*network, parsed.args->positional[1]);
  if (!computer) return inv.fail(computer.error());
  std::string about = computer->Name + "   " + computer->IP + ", " + network->Name;
  if (auto end = ConfirmOrEnd(inv, *parsed.args, chosen->question, about)) return *end;
  protocol::Action action;
  action.Op = std::string(chosen->op);
  action.NetworkID = network->ID;
  action.TargetID = computer->ID;
  return sendAndWait(inv, *state, action);
}

}  // namespace velmor::velmorctl
