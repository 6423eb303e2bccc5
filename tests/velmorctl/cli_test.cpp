// velmorctl as a program, against a stand-in agent on loopback: what it prints, in which
// language, what it sends, and its exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file.h"
#include "core/json.h"
#include "device_record.h"
#include "fake_service.h"
#include "program.h"
#include "settings/preferences.h"

namespace velmor::velmorctl::testing {
namespace {

// Makes a fresh directory from the mkdtemp pattern and removes it with all its contents when
// destroyed, so each fixture gets a data root and a scratch directory of its own.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/velmorctl-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Count is set to the number of devices passed, so it always matches the Devices list.
protocol::NetworkInfo network(std::string id, std::string name, std::string role,
                              std::vector<protocol::DeviceInfo> devices) {
  protocol::NetworkInfo n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Role = std::move(role);
  n.Count = static_cast<std::int64_t>(devices.size());
  n.Devices = std::move(devices);
  return n;
}

// The agent state most tests share. Its status text is the agent's Russian, which status shows as
// "Online · secure connection" under an English locale. Home has three devices, two of them
// passing true as the last argument to device, which status lists as (2/3); net-2 and net-3 are
// both named "twin", so only their IDs pick one.
desktop::State connectedState() {
  desktop::State s;
  s.Busy = s.Connected = true;
  s.Status = "В сети · защищённое соединение";
  s.Transport = "TCP";
  s.ServerAddress = "vpn.example.com:38443";
  s.Self = device("self-id", "lab", "10.204.0.2", "", true);
  s.Networks = {network("net-1", "home", "owner",
                        {device("self-id", "lab", "10.204.0.2", "owner", true),
                         device("nas-id", "nas", "10.204.0.3", "admin", true),
                         device("tv-id", "tv", "10.204.0.4", "", false)}),
                network("net-2", "twin", "", {}), network("net-3", "twin", "", {})};
  return s;
}

// Each test gets an empty data root and scratch directory; tests that need an agent start a
// FakeService on the data root themselves.
class VelmorctlCli : public ::testing::Test {
 protected:
  // Puts --data-root ahead of the command and adds COMPUTERNAME=test-pc, which settings and status
  // print as the computer name; the scratch directory is the working directory.
  ProgramRun run(std::vector<std::string> args, std::vector<std::string> env = {},
                 const std::string& input = "") {
    args.insert(args.begin(), {"--data-root", root_.path()});
    env.push_back("COMPUTERNAME=test-pc");
    return RunProgram(VelmorctlPath(), args, env, input, scratch_.path());
  }
  // The preferences file that settings set writes and status reads, under the data root.
  std::string preferencesPath() const { return root_.path() + "/Orvantis/device/preferences.json"; }
  // Returns the whole file; when it does not exist nothing is inserted and the result is empty.
  std::string readPreferencesFile() const {
    std::ifstream in(preferencesPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir root_, scratch_;
};

// Every command and subcommand takes --help or -h: usage on stdout, exit 0 and nothing on stderr.
TEST_F(VelmorctlCli, HelpEverywhere) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"-h"},
      {"help"},
      {"status", "--help"},
      {"up", "--help"},
      {"down", "-h"},
      {"new-ip", "--help"},
      {"network", "--help"},
      {"network", "create", "--help"},
      {"network", "join", "--help"},
      {"network", "rename", "--help"},
      {"network", "password", "--help"},
      {"network", "delete", "--help"},
      {"network", "leave", "--help"},
      {"member", "--help"},
      {"member", "kick", "--help"},
      {"settings", "--help"},
      {"settings", "show", "--help"},
      {"settings", "set", "--help"},
  };
  for (const auto& args : cases) {
    // Labels the case by the command and its first argument, enough to tell the cases apart.
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: velmorctl", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Bad command lines exit 2 with the reason as the first stderr line and print nothing on stdout;
// the prefix check leaves room for further lines after the reason.
TEST_F(VelmorctlCli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, "missing command"},
      {{"bogus"}, "unknown command \"bogus\""},
      {{"status", "extra"}, "unexpected argument \"extra\""},
      {{"status", "--bogus"}, "unknown flag --bogus"},
      {{"network"}, "missing subcommand"},
      {{"network", "bogus"}, "unknown subcommand \"bogus\""},
      {{"network", "create"}, "missing arguments"},
      // Passwords never come from the command line.
      {{"network", "create", "home", "--password", "secret"}, "unknown flag --password"},
      {{"network", "create", "home", "--password=secret"}, "unknown flag --password"},
      {{"member"}, "missing action"},
      {{"member", "promote", "home", "nas"}, "unknown action \"promote\""},
      {{"member", "kick", "home"}, "missing arguments"},
      {{"settings", "set"}, "nothing to change"},
      {{"settings", "set", "--language", "de"}, "--language takes system, en, ru or hy"},
      {{"settings", "set", "--auto-updates", "maybe"}, "--auto-updates takes on or off"},
      {{"settings", "set", "--proxy", "ftp"}, "--proxy takes off, http or socks5"},
      {{"settings", "set", "--port", "1"}, "--port goes with --server HOST"},
      {{"settings", "set", "--proxy-password", "secret"}, "unexpected argument \"secret\""},
      {{"settings", "bogus"}, "unexpected argument \"bogus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("velmorctl: " + c.reason + "\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // --data-root with no value, run without the fixture's helper since that would supply one.
  ProgramRun r = RunProgram(VelmorctlPath(), {"--data-root"}, {}, "", scratch_.path());
  EXPECT_EQ(r.status, 2);
}

// No service is started, so each command fails with status 1; the message follows whichever of
// LANG or LC_ALL the case sets.
TEST_F(VelmorctlCli, ServiceNotRunningInTheUsersLanguage) {
  struct Case {
    std::string locale;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"LANG=en_US.UTF-8",
       "Velmor service is not running. Reinstall the client or start the VelmorClient service."},
      {"LANG=ru_RU.UTF-8",
       "Служба Velmor не запущена. Переустановите клиент или запустите службу VelmorClient."},
      {"LC_ALL=hy_AM.UTF-8",
       "Velmor ծառայությունը գործարկված չէ։ Վերատեղադրեք հաճախորդը կամ գործարկեք VelmorClient "
       "ծառայությունը։"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"status", "up", "down"}) {
      SCOPED_TRACE(c.locale + " " + command);
      ProgramRun r = run({command}, {c.locale});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "velmorctl: " + c.want + "\n");
    }
  }
}

TEST_F(VelmorctlCli, NotRootIsToldSo) {
  // Runs only as root with setpriv present, since velmorctl must be started as another, non-root
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run velmorctl as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  FakeService service(root_.path());  // publishes control.json in a root-only directory
  ::chmod(root_.path().c_str(), 0755);
  ::chmod(scratch_.path().c_str(), 0777);
  // The chmods above let the other user enter the data root and work in scratch, so velmorctl gets
  // as far as the service's root-only directory.
  ProgramRun r = RunProgram("/usr/bin/setpriv",
                            {"--reuid=65534", "--regid=65534", "--clear-groups", VelmorctlPath(),
                             "--data-root", root_.path(), "status"},
                            {"LANG=en_US.UTF-8"}, "", scratch_.path());
  // The usual not-running message comes first, then a second line saying the files need root.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "velmorctl: Velmor service is not running. Reinstall the client or start the "
            "VelmorClient service.\n"
            "velmorctl: the agent's files are readable by root only: run velmorctl as root\n");
}

// resolve: what the agent answers from the lists it holds, and why; 0 only for an answer.
TEST_F(VelmorctlCli, ResolveSaysWhatTheAgentAnswersAndWhy) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  const struct {
    std::string typed;
    int status;
    std::string says;
  } cases[] = {
      {"nas", 0, "nas.velmor → 10.204.0.3: \"nas\" 10.204.0.3 in \"home\""},
      {"TV.home.velmor.", 0, "tv.home.velmor → 10.204.0.4"},
      {"10.204.0.3", 0, "3.0.204.10.in-addr.arpa → nas.home.velmor"},
      {"nobody", 1, "nobody.velmor: no member of this computer's networks is called so"},
      {"home.velmor", 1, "home.velmor: exists in the zone but names no computer"},
      {"192.168.0.1", 1, "1.0.168.192.in-addr.arpa: outside the velmor and 204.10.in-addr.arpa"},
  };
  for (const auto& c : cases) {
    ProgramRun r = run({"resolve", c.typed});
    EXPECT_EQ(r.status, c.status) << c.typed << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.typed << "\n" << r.out;
  }
  // With the VPN off the agent answers nothing, and says so.
  desktop::State off = connectedState();
  off.Busy = off.Connected = false;
  service.SetState(off);
  ProgramRun r = run({"resolve", "nas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the VPN is off"), std::string::npos) << r.out;
  // resolve without a name is a usage error, exit 2.
  EXPECT_EQ(run({"resolve"}).status, 2);
}

// The header and network list come from the agent's state: the Russian status becomes English, and
// each member shows its IP, its role in brackets, (you) for this computer and a name under
// .velmor.
TEST_F(VelmorctlCli, StatusInTheLanguageOfTheSettings) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  ProgramRun en = run({"status"}, {"LANG=en_US.UTF-8"});
  ASSERT_EQ(en.status, 0) << en.err;
  EXPECT_EQ(en.out.rfind("Online · secure connection · TCP · P2P: 0 · Internet: 0\nComputer name: "
                         "test-pc\nIP: 10.204.0.2\n",
                         0),
            0u)
      << en.out;
  EXPECT_NE(en.out.find("MY NETWORKS\n  home  (2/3)\n    lab   10.204.0.2  [owner]  (you)   "
                        "lab.velmor\n    nas   10.204.0.3  [admin]   nas.velmor\n    tv   "
                        "10.204.0.4   tv.velmor\n"),
            std::string::npos)
      << en.out;
  // The stored language wins over the locale.
  ASSERT_FALSE(core::MakeDirectories(root_.path() + "/Orvantis/device", 0700));
  // Written directly into the preferences file; the next run keeps LANG English and must still
  // answer in Russian.
  ASSERT_FALSE(core::WriteFileAtomic(preferencesPath(), core::as_bytes(R"({"Language":"ru"})"),
                                     0600, "preferences-"));
  ProgramRun ru = run({"status"}, {"LANG=en_US.UTF-8"});
  EXPECT_NE(ru.out.find("МОИ СЕТИ\n"), std::string::npos) << ru.out;
  EXPECT_NE(ru.out.find("  [владелец]  (вы)"), std::string::npos) << ru.out;
}

// --json prints the state as received, so decoding it gives back an equal State.
TEST_F(VelmorctlCli, StatusJsonIsTheRawState) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  ProgramRun r = run({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  desktop::State decoded;
  ASSERT_FALSE(core::json::Decode(r.out, decoded)) << r.out;
  EXPECT_EQ(decoded, connectedState());
}

TEST_F(VelmorctlCli, UpAndDown) {
  FakeService service(root_.path());
  ProgramRun up = run({"up"}, {"LANG=en_US.UTF-8"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Connecting…\n");
  ProgramRun down = run({"down"}, {"LANG=en_US.UTF-8"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "Off\n");
  // The service records each operation it receives, so up and down must reach it as start and
  // stop, in that order.
  EXPECT_EQ(service.Ops(), (std::vector<std::string>{"start", "stop"}));

  // A known Russian start error is shown in English with a hint on setting the server; the next
  // one, under a Russian locale, is passed on as is.
  service.SetStartError("Введите IP/домен и порт сервера");
  ProgramRun refused = run({"up"}, {"LANG=en_US.UTF-8"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "velmorctl: Enter a server IP/domain and port\n"
            "Set the server with \"velmorctl settings set --server HOST:PORT\".\n");
  service.SetStartError("Подключение уже работает");
  refused = run({"up"}, {"LANG=ru_RU.UTF-8"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "velmorctl: Подключение уже работает\n");
}

TEST_F(VelmorctlCli, NewIPAsksFirst) {
  FakeService service(root_.path());
  // Without --yes and without a terminal new-ip refuses before reaching the service, so no
  // operation is recorded.
  ProgramRun unasked = run({"new-ip"}, {"LANG=en_US.UTF-8"});
  EXPECT_EQ(unasked.status, 1);
  EXPECT_NE(unasked.err.find("no terminal to ask on: run with --yes"), std::string::npos);
  EXPECT_TRUE(service.Ops().empty());

  ProgramRun done = run({"new-ip", "--yes"}, {"LANG=en_US.UTF-8"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out.rfind("This computer is ready for a new IP.", 0), 0u) << done.out;

  // On failure the service's own text follows the localized message after a blank line.
  service.SetNewIPError("VPN shutdown timed out");
  ProgramRun failed = run({"new-ip", "--yes"}, {"LANG=en_US.UTF-8"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "velmorctl: Could not prepare a new IP. Check the Velmor service and try again.\n\n"
            "VPN shutdown timed out\n");
}

// Names and passwords reach the service untouched except for the line end read from stdin: spaces
// stay around " my net " and inside "pass word 1", and "wrong" followed by CR LF arrives as
// "wrong".
TEST_F(VelmorctlCli, CreateAndJoinSendTheTextsAsEntered) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  ProgramRun created = run({"network", "create", " my net ", "--password-stdin"},
                           {"LANG=en_US.UTF-8"}, "pass word 1\n");
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "Done\n");
  // The service's Russian notice after the join becomes the English error and exit status 1.
  service.SetNotice("Ошибка: Неверный пароль сети");
  ProgramRun joined =
      run({"network", "join", "home", "--password-stdin"}, {"LANG=en_US.UTF-8"}, "wrong\r\n");
  EXPECT_EQ(joined.status, 1);
  EXPECT_EQ(joined.err, "velmorctl: Error: Incorrect network password\n");
  auto actions = service.Actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].Op, "create");
  EXPECT_EQ(actions[0].Name, " my net ");
  EXPECT_EQ(actions[0].Password, "pass word 1");
  EXPECT_EQ(actions[1].Op, "join");
  EXPECT_EQ(actions[1].Password, "wrong");
}

// Busy but not Connected: every network and member action is refused with the same message and
// nothing is sent.
TEST_F(VelmorctlCli, NetworkOperationsNeedTheServer) {
  FakeService service(root_.path());
  desktop::State offline = connectedState();
  offline.Connected = false;
  service.SetState(offline);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"network", "create", "x", "--password-stdin"},
        {"network", "leave", "home", "--yes"},
        {"member", "kick", "home", "nas", "--yes"}}) {
    // A password line is given to every case, so the refusal cannot come from a missing password.
    ProgramRun r = run(args, {"LANG=en_US.UTF-8"}, "password\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmorctl: Wait for the server connection first.\n");
  }
  EXPECT_TRUE(service.Actions().empty());
}

// Networks are found by name or ID and computers by name, IP or ID, each turned into the IDs in
// the action; rename expects the new name in both Name and Password, and password expects the new
// password in both.
TEST_F(VelmorctlCli, NetworksAndComputersByNameIPOrID) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    protocol::Action want;
  };
  auto action = [](std::string op, std::string net, std::string name, std::string password,
                   std::string target) {
    protocol::Action a;
    a.Op = std::move(op);
    a.NetworkID = std::move(net);
    a.Name = std::move(name);
    a.Password = std::move(password);
    a.TargetID = std::move(target);
    return a;
  };
  const std::vector<Case> cases = {
      {{"network", "rename", "home", "house"}, "", action("rename", "net-1", "house", "house", "")},
      {{"network", "password", "net-2", "--password-stdin"},
       "new-password\n",
       action("password", "net-2", "new-password", "new-password", "")},
      {{"network", "delete", "home", "--yes"}, "", action("delete", "net-1", "", "", "")},
      {{"network", "leave", "net-3", "--yes"}, "", action("leave", "net-3", "", "", "")},
      {{"member", "grant", "home", "tv", "--yes"}, "", action("grant", "net-1", "", "", "tv-id")},
      {{"member", "revoke", "net-1", "10.204.0.3", "--yes"},
       "",
       action("revoke", "net-1", "", "", "nas-id")},
      {{"member", "kick", "home", "tv-id", "--yes"}, "", action("kick", "net-1", "", "", "tv-id")},
      {{"member", "transfer", "home", "nas", "--yes"},
       "",
       action("transfer", "net-1", "", "", "nas-id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramRun r = run(c.args, {"LANG=en_US.UTF-8"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(service.Actions().empty());
    // Actions accumulate over the cases, so the last one belongs to this case.
    EXPECT_EQ(service.Actions().back(), c.want);
  }
}

// A name that matches no network or computer, a name two networks share, or a missing confirmation
// or password source each ends with exit 1 before any action is sent.
TEST_F(VelmorctlCli, UnresolvedOrUnconfirmedSendsNothing) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"network", "delete", "nowhere", "--yes"}, "velmorctl: Network not found\n"},
      {{"network", "leave", "twin", "--yes"},
       "velmorctl: more than one network is named \"twin\": give its ID (see \"velmorctl status "
       "--json\")\n"},
      {{"member", "kick", "home", "printer", "--yes"},
       "velmorctl: Computer not found in network\n"},
      {{"network", "delete", "home"},
       "velmorctl: confirmation needed, but there is no terminal to ask on: run with --yes\n"},
      {{"network", "password", "home"},
       "velmorctl: no terminal to read the password from: use --password-stdin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ProgramRun r = run(c.args, {"LANG=en_US.UTF-8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(service.Actions().empty());
}

// The service's refusal text is printed as is under a Russian locale, with exit 1.
TEST_F(VelmorctlCli, ActionRefusedByTheService) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  service.SetActionError("Нет соединения с сервером");
  ProgramRun r = run({"network", "leave", "home", "--yes"}, {"LANG=ru_RU.UTF-8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velmorctl: Нет соединения с сервером\n");
}

// With no preferences file and no service, settings shows defaults: a dash for the server, TCP/UDP
// automatic and the system language.
TEST_F(VelmorctlCli, SettingsShowAndChange) {
  ProgramRun shown = run({"settings"}, {"LANG=en_US.UTF-8"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind("Computer name: test-pc\nServer address and port: —\n"
                            "Protocol: TCP/UDP (automatic)\nLanguage: System default\n",
                            0),
            0u)
      << shown.out;

  // Worked example: host fe80::1 with --port 38443 is stored as [fe80::1]:38443, the IPv6 host in
  // brackets; the name " lab " is stored trimmed as "lab", and --auto-updates off sets
  // DisableAutoUpdate.
  ProgramRun set = run({"settings", "set", "--server", "fe80::1", "--port", "38443", "--name",
                        " lab ", "--protocol", "tcp", "--language", "hy", "--auto-updates", "off"},
                       {"LANG=en_US.UTF-8"});
  ASSERT_EQ(set.status, 0) << set.err;
  // Shown in the language just chosen.
  EXPECT_EQ(set.out.rfind("Համակարգչի անունը: lab\n", 0), 0u) << set.out;
  settings::Preferences stored;
  ASSERT_FALSE(core::json::Decode(readPreferencesFile(), stored));
  EXPECT_EQ(stored.Address, "[fe80::1]:38443");
  EXPECT_EQ(stored.Name, "lab");
  EXPECT_EQ(stored.Protocol, "tcp");
  EXPECT_EQ(stored.Language, "hy");
  EXPECT_TRUE(stored.DisableAutoUpdate);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each refused change exits 1 with the reason alone; the last two show that a port of 0 in the
  // address and a port past 65535 are both refused, with different messages.
  const std::vector<Case> refusals = {
      {{"--protocol", "udp", "--proxy", "http", "--proxy-host", "proxy.lan"},
       "Proxy is available only in TCP/UDP and TCP modes"},
      {{"--protocol", "quic"}, "Unknown connection protocol"},
      {{"--proxy", "socks5"}, "Invalid proxy settings"},
      {{"--name", "   "}, "Enter a valid server address and port; the name must be 1–64 bytes."},
      {{"--server", "vpn.example.com:0"},
       "Enter a valid server address and port; the name must be 1–64 bytes."},
      {{"--server", "vpn.example.com", "--port", "65536"},
       "Server port must be a number from 1 to 65535"},
  };
  // A known change is stored first, so there is a real file to compare after the refusals.
  ASSERT_EQ(run({"settings", "set", "--language", "en"}).status, 0);
  const std::string before = readPreferencesFile();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"settings", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun r = run(args, {"LANG=en_US.UTF-8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmorctl: " + c.err + "\n");
  }
  EXPECT_EQ(readPreferencesFile(), before);  // nothing stored
}

TEST_F(VelmorctlCli, ProxyPasswordIsNeverStoredInTheClear) {
  ProgramRun set = run(
      {"settings", "set", "--server", "vpn.example.com:443", "--proxy", "socks5", "--proxy-host",
       "proxy.lan", "--proxy-port", "1080", "--proxy-user", "alice", "--proxy-password-stdin"},
      {"LANG=en_US.UTF-8"}, "proxy-secret-42\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("  Password: ********\n"), std::string::npos) << set.out;
  EXPECT_EQ(set.out.find("proxy-secret-42"), std::string::npos);
  std::string file = readPreferencesFile();
  EXPECT_EQ(file.find("proxy-secret-42"), std::string::npos) << file;
  // Reading the settings back opens the password again.
  std::string saved = root_.path();
  ::setenv("ProgramData", saved.c_str(), 1);
  // ReadPreferences is led to the same data root through ProgramData, set only around this call,
  // and must give the plain password back along with the proxy type and Enabled flag.
  settings::PreferencesResult read = settings::ReadPreferences();
  ::unsetenv("ProgramData");
  ASSERT_FALSE(read.error) << read.error.text();
  EXPECT_EQ(read.preferences.Proxy.Password, "proxy-secret-42");
  EXPECT_EQ(read.preferences.Proxy.Type, "socks5");
  EXPECT_TRUE(read.preferences.Proxy.Enabled);
}

TEST_F(VelmorctlCli, PasswordFromTheTerminalIsNotEchoed) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  // RunOnTerminal answers each prompt with the paired text, typed as on a keyboard and ending in a
  // carriage return; the captured terminal output must not contain the password, while the service
  // still receives it.
  ProgramRun r = RunOnTerminal(
      VelmorctlPath(), {"--data-root", root_.path(), "network", "create", "home2"},
      {"LANG=en_US.UTF-8"}, {{"Network password (at least 8 characters): ", "typed-secret\r"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("typed-secret"), std::string::npos) << r.out;
  ASSERT_EQ(service.Actions().size(), 1u);
  EXPECT_EQ(service.Actions()[0].Password, "typed-secret");
}

TEST_F(VelmorctlCli, ConfirmationOnTheTerminal) {
  FakeService service(root_.path());
  service.SetState(connectedState());
  // The exact prompt is awaited before answering; n ends with exit 1 and no action, y sends leave.
  const std::string question = "Leave this network? (home) [y/N] ";
  ProgramRun no =
      RunOnTerminal(VelmorctlPath(), {"--data-root", root_.path(), "network", "leave", "home"},
                    {"LANG=en_US.UTF-8"}, {{question, "n\n"}});
  EXPECT_EQ(no.status, 1) << no.out;
  EXPECT_TRUE(service.Actions().empty());
  ProgramRun yes =
      RunOnTerminal(VelmorctlPath(), {"--data-root", root_.path(), "network", "leave", "home"},
                    {"LANG=en_US.UTF-8"}, {{question, "y\n"}});
  EXPECT_EQ(yes.status, 0) << yes.out;
  ASSERT_EQ(service.Actions().size(), 1u);
  EXPECT_EQ(service.Actions()[0].Op, "leave");
}

}  // namespace
}  // namespace velmor::velmorctl::testing
