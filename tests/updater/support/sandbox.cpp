/*
 * Builds the test sandbox. enterSandbox unshares network and mount namespaces once per process and
 * makes all mounts private. It then bind-mounts a generated hosts file and a folder holding only
 * the test CA over the system ones, mounts an empty tmpfs on /run, and brings loopback up. shell
 * runs any command line through sh -c.
 */
#include "sandbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/file.h"
#include "platform/system.h"

namespace velmor::updater::testing {
namespace {

// Reads errno at call time, so it must run directly after the failing call.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string bind(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return failed("bind " + target);
  return "";
}

}  // namespace

std::string shell(const std::string& commandLine) {
  auto err = platform::Run("/bin/sh", {"-c", commandLine});
  return err ? err.text() : "";
}

std::string enterSandbox(const std::string& scratch, const std::string& caPem) {
  // A function-local static: only the first call enters the sandbox. Later calls return that first
  // outcome, even if they pass a different scratch folder or CA.
  static std::string outcome = [&]() -> std::string {
    if (::geteuid() != 0) return "needs root (network and mount namespaces, port 443)";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare");
    // Recursive private mounts keep the bind mounts and the tmpfs below from propagating out to
    // the host's mount namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return failed("private mounts");
    const std::string hosts = scratch + "/hosts", certs = scratch + "/certs";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << kUpdateHost << "\n127.0.0.2 "
                         << kOtherHost << "\n127.0.0.3 " << kWrongNameHost << "\n127.0.0.4 "
                         << kUntrustedHost << "\n";
    if (core::MakeDirectories(certs, 0755)) return "cannot make " + certs;
    std::ofstream(certs + "/velmor-test-ca.pem") << caPem;
    for (const auto& [source, target] :
         {std::pair{hosts, std::string("/etc/hosts")}, {certs, "/etc/ssl/certs"}})
      if (auto err = bind(source, target); !err.empty()) return err;
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs on /run");
    // Loopback starts down in a new network namespace; the outcome is "" only when ip exits 0.
    return shell("ip link set lo up");
  }();
  return outcome;
}

}  // namespace velmor::updater::testing
