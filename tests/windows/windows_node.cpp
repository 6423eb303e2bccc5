#include "windows_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/file.h"
#include "wait.h"

namespace velmor::integration {

namespace {

// The in-memory adapter's two ends on the namespace's own loopback: each node has a namespace of
// its own, so fixed ports never meet.
constexpr std::uint16_t kAgentPort = 47001;
constexpr std::uint16_t kComputerPort = 47002;

// Making a Wine prefix starts its services and writes its registry: tens of seconds on two busy
// cores. A guard only.
constexpr auto kPrefixGuard = 240s;
constexpr auto kServiceGuard = 90s;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

}  // namespace

std::string windowsPrograms() {
  const char* dir = std::getenv("VELMOR_WINDOWS_PROGRAMS");
  return dir ? dir : "";
}

std::string missingWindowsPrerequisite() {
  if (windowsPrograms().empty())
    return "VELMOR_WINDOWS_PROGRAMS is not set: build the Windows programs with "
           "scripts/build-windows.sh OUTDIR and name OUTDIR there";
  if (systemTool("wine").empty()) return "wine is not installed";
  return {};
}

std::string windowsPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

WindowsNode::WindowsNode(std::string name, std::unique_ptr<Namespace> ns, std::string scratch,
                         std::string programs)
    : name_(std::move(name)),
      ns_(std::move(ns)),
      scratch_(std::move(scratch)),
      prefix_(scratch_ + "/wineprefix"),
      programs_(std::move(programs)) {}

WindowsNode::~WindowsNode() {
  if (registered_) {
    stopService();
    deleteService();
  }
  // Every Wine process of the prefix ends with its server; the namespace's removal ends anything
  // that is left.
  runProgram(
      ns_->command({"/usr/bin/env", "WINEPREFIX=" + prefix_, systemTool("wineserver"), "-k"}), {},
      30s);
}

std::vector<std::string> WindowsNode::wineEnvironment() const {
  return {"/usr/bin/env", "WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "ProgramData="};
}

ProgramResult WindowsNode::wine(const std::vector<std::string>& argv,
                                const std::string& input) const {
  std::vector<std::string> command = wineEnvironment();
  command.push_back(systemTool("wine"));
  command.insert(command.end(), argv.begin(), argv.end());
  return ns_->run(command, input, kPrefixGuard);
}

ProgramResult WindowsNode::ctl(const std::vector<std::string>& args,
                               const std::string& input) const {
  std::vector<std::string> argv = {windowsPath(programs_ + "/velmorctl.exe"), "--data-root",
                                   windowsDataRoot()};
  argv.insert(argv.end(), args.begin(), args.end());
  return wine(argv, input);
}

std::string WindowsNode::log() const {
  // A service keeps no log of its own; what it shows through its control interface stands in.
  auto r = ctl({"status"});
  return "(the Windows agent keeps no log; velmorctl status says:)\n" + r.describe();
}

std::string WindowsNode::serviceCommand() const {
  return "\"" + windowsPath(programs_ + "/agent.exe") + "\" -data-root " + windowsDataRoot();
}

core::Error WindowsNode::bootPrefix() {
  if (auto e = core::MakeDirectories(prefix_, 0700)) return e;
  auto boot = wine({"wineboot", "-i"});
  if (!boot.ok()) return core::Error::New("wineboot: " + boot.describe());
  // wineboot returns while the new prefix is still being set up by programs it started; a
  // service registered meanwhile is lost when they restart the service manager.
  std::vector<std::string> settle = wineEnvironment();
  settle.insert(settle.end(), {systemTool("wineserver"), "-w"});
  auto settled = ns_->run(settle, {}, kPrefixGuard);
  if (!settled.ok()) return core::Error::New("wineserver -w: " + settled.describe());
  // A Wine server ends its service manager, and every service with it, once no ordinary program
  // of the prefix runs any more: a persistent one keeps them until the node goes.
  std::vector<std::string> server = wineEnvironment();
  server.insert(server.end(), {systemTool("wineserver"), "-f", "-p"});
  return wineServer_.start(ns_->command(server), scratch_ + "/wineserver.log",
                           scratch_ + "/wineserver.log");
}

core::Error WindowsNode::install(const std::string& deploymentFile, const std::string& server,
                                 const std::string& protocol) {
  if (auto e = bootPrefix()) return e;

  if (auto e = core::MakeDirectories(deviceDir(), 0700)) return e;
  auto deployment = core::ReadFile(deploymentFile);
  if (!deployment) return deployment.error();
  if (auto e = core::WriteFileAtomic(dataRoot() + "/Orvantis/deployment.json", *deployment, 0600,
                                     ".deployment-"))
    return e;
  const std::string record = R"({"LastIP":"","Memory":{"Listen":"127.0.0.1:)" +
                             std::to_string(kAgentPort) + R"(","Peer":"127.0.0.1:)" +
                             std::to_string(kComputerPort) + R"("}})";
  if (auto e = core::WriteFileAtomic(deviceDir() + "/adapter.json", core::as_bytes(record), 0600,
                                     ".adapter-"))
    return e;

  auto fd = ns_->socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!fd) return fd.error();
  sockaddr_in at = loopback(kComputerPort);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return core::Error::System("bind the adapter's far end", errno);
  computer_ = std::move(*fd);

  std::vector<std::string> settings = {"settings", "set", "--server", server, "--name", name_};
  if (!protocol.empty()) {
    settings.push_back("--protocol");
    settings.push_back(protocol);
  }
  auto set = ctl(settings);
  if (!set.ok()) return core::Error::New("velmorctl.exe settings set: " + set.describe());
  return {};
}

core::Error WindowsNode::startService() {
  auto create = wine({"sc", "create", kService, "binPath=", serviceCommand(), "start=", "demand"});
  if (!create.ok()) return core::Error::New("sc create: " + create.describe());
  registered_ = true;
  auto start = wine({"sc", "start", kService});
  if (!start.ok()) return core::Error::New("sc start: " + start.describe());
  core::Error last;
  if (waitUntil(kServiceGuard, [&] {
        auto s = state();
        last = s.error();
        return s.ok();
      }))
    return {};
  return core::Error::New("the Windows agent's control interface did not answer: " + last.text());
}

core::Error WindowsNode::stopService() {
  auto stop = wine({"sc", "stop", kService});
  if (!stop.ok()) return core::Error::New("sc stop: " + stop.describe());
  // The service removes its endpoint file on the way out; then the next start may come.
  if (!waitUntil(kServiceGuard, [&] { return !core::PathExists(deviceDir() + "/control.json"); }))
    return core::Error::New("the Windows agent still publishes control.json after sc stop");
  return {};
}

core::Error WindowsNode::deleteService() {
  auto del = wine({"sc", "delete", kService});
  if (!del.ok()) return core::Error::New("sc delete: " + del.describe());
  registered_ = false;
  return {};
}

core::Error WindowsNode::sendPacket(core::ByteView packet) const {
  sockaddr_in to = loopback(kAgentPort);
  if (::sendto(computer_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(packet.size()))
    return core::Error::System("send into the Windows agent's adapter", errno);
  return {};
}

core::Result<core::Bytes> WindowsNode::receivePacket(std::chrono::milliseconds guard) const {
  pollfd p{computer_.get(), POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(guard.count()));
  if (rc < 0) return core::Error::System("poll", errno);
  if (rc == 0) return core::Error::New("nothing came out of the Windows agent's adapter");
  core::Bytes packet(65536);
  ssize_t n = ::recv(computer_.get(), packet.data(), packet.size(), 0);
  if (n < 0) return core::Error::System("recv", errno);
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

}  // namespace velmor::integration
