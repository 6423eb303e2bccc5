#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace velmor::integration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNetnsDir = "/run/netns";
// Locally administered, so it can meet no real card.
constexpr const char* kBridgeAddress = "02:76:6d:00:00:01";

// The id of the test process in a name made by these tests, or 0.
pid_t ownerOf(std::string_view name) {
  if (!name.starts_with(kNamePrefix)) return 0;
  name.remove_prefix(kNamePrefix.size());
  pid_t pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The namespaces this process holds, for a test interrupted by a signal (Ctrl-C, a runner's
// SIGTERM): the handler unmounts and unlinks their names, which is all "ip netns del" does; the
// programs in them die with this process, and the kernel then frees each namespace with its
// interfaces. Fixed slots, so the handler needs no allocation.
constexpr std::size_t kMaxHeld = 64;
constexpr std::size_t kPathBytes = 256;
char heldPaths[kMaxHeld][kPathBytes];
std::atomic<bool> heldUsed[kMaxHeld];

extern "C" void releaseOnSignal(int sig) {
  for (std::size_t i = 0; i < kMaxHeld; ++i)
    if (heldUsed[i].load()) {
      ::umount2(heldPaths[i], MNT_DETACH);
      ::unlink(heldPaths[i]);
    }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void hold(const std::string& path) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, releaseOnSignal);
  });
  if (path.size() >= kPathBytes) return;
  for (std::size_t i = 0; i < kMaxHeld; ++i)
    if (!heldUsed[i].load()) {
      std::memcpy(heldPaths[i], path.c_str(), path.size() + 1);
      heldUsed[i].store(true);
      return;
    }
}

void release(const std::string& path) {
  for (std::size_t i = 0; i < kMaxHeld; ++i)
    if (heldUsed[i].load() && path == heldPaths[i]) heldUsed[i].store(false);
}

// The programs still running in a namespace, by process id.
std::vector<pid_t> pidsIn(const std::string& ns) {
  std::vector<pid_t> pids;
  auto r = runProgram({systemTool("ip"), "netns", "pids", ns}, {}, 30s);
  std::istringstream in(r.out);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace

std::string systemTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

void sweepLeftovers() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename();
    if (pid_t owner = ownerOf(name); owner > 0 && !alive(owner)) Namespace(name).remove();
  }
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (pid_t owner = ownerOf(entry.path().filename().string()); owner > 0 && !alive(owner))
      fs::remove_all(entry.path(), ec);
  }
}

core::Error Namespace::create() {
  auto r = runProgram({systemTool("ip"), "netns", "add", name_});
  if (!r.ok()) return core::Error::New("cannot create a network namespace: " + r.describe());
  created_ = true;
  hold(fs::path(kNetnsDir) / name_);
  return ip({"link", "set", "lo", "up"});
}

void Namespace::remove() {
  // Also for a namespace this object did not create: the sweep removes others' leftovers.
  if (!created_ && !fs::exists(fs::path(kNetnsDir) / name_)) return;
  for (pid_t pid : pidsIn(name_)) ::kill(pid, SIGKILL);
  runProgram({systemTool("ip"), "netns", "del", name_}, {}, 30s);
  release(fs::path(kNetnsDir) / name_);
  created_ = false;
}

std::vector<std::string> Namespace::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {systemTool("ip"), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

ProgramResult Namespace::run(const std::vector<std::string>& argv, const std::string& input,
                             std::chrono::seconds guard) const {
  return runProgram(command(argv), input, guard);
}

core::Error Namespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {systemTool("ip"), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProgram(argv);
  if (!r.ok()) return core::Error::New(r.describe());
  return {};
}

core::Result<core::UniqueFd> Namespace::socket(int domain, int type, int protocol) const {
  core::UniqueFd fd;
  core::Error e;
  // Entering a namespace changes only the calling thread, so a short-lived one does it.
  std::thread([&] {
    core::UniqueFd ns(::open((fs::path(kNetnsDir) / name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid()) {
      e = core::Error::System("open namespace " + name_, errno);
      return;
    }
    if (::setns(ns.get(), CLONE_NEWNET) != 0) {
      e = core::Error::System("enter namespace " + name_, errno);
      return;
    }
    fd.reset(::socket(domain, type | SOCK_CLOEXEC, protocol));
    if (!fd.valid()) e = core::Error::System("socket in " + name_, errno);
  }).join();
  if (e) return e;
  return fd;
}

Underlay::Underlay(const std::string& prefix, std::string subnet)
    : hub_(prefix + "-hub"), subnet_(std::move(subnet)) {}

core::Error Underlay::create() {
  if (auto e = hub_.create()) return e;
  // A fixed hardware address: otherwise the bridge takes the lowest of its ports' addresses,
  // which changes as nodes are cabled, and nodes that resolved the hub earlier keep sending to
  // an address the hub no longer answers to until their neighbour entry expires.
  if (auto e = hub_.ip({"link", "add", "br0", "address", kBridgeAddress, "type", "bridge"}))
    return e;
  if (auto e = hub_.ip({"addr", "add", hubAddress() + "/24", "dev", "br0"})) return e;
  return hub_.ip({"link", "set", "br0", "up"});
}

core::Result<std::string> Underlay::attach(const Namespace& ns) {
  const int k = ++nodes_;
  const std::string port = "p" + std::to_string(k);
  const std::string address = subnet_ + "." + std::to_string(10 + k);
  // Both ends are made here and the far one moved straight into the node: the host's namespace
  // never holds either.
  if (auto e = hub_.ip(
          {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns.name()}))
    return e;
  if (auto e = hub_.ip({"link", "set", port, "master", "br0", "up"})) return e;
  if (auto e = ns.ip({"addr", "add", address + "/24", "dev", "eth0"})) return e;
  if (auto e = ns.ip({"link", "set", "eth0", "up"})) return e;
  return address;
}

}  // namespace velmor::integration
