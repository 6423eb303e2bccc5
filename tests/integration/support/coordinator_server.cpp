/*
 * Runs the real coordinator program for tests. init or join creates the deployment folder, with
 * GRE switched on in config.json when asked, and signDirectory signs its directory. start launches
 * serve inside the namespace and waits for "serving on" in its stdout; stop and restart use
 * SIGTERM on the same folder and port. Program paths come from the build and source directories
 * compiled in.
 */
#include "coordinator_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "wait.h"

namespace velmor::integration {

namespace {

// Making a deployment draws keys and a certificate; serving binds three sockets. Both take a
// moment on a loaded machine and never this long.
constexpr auto kStartGuard = 60s;

}  // namespace

std::string programPath(const std::string& name) {
  // For example, "agent" gives VELMOR_BINARY_DIR + "/cmd/agent/agent".
  return std::string(VELMOR_BINARY_DIR) + "/cmd/" + name + "/" + name;
}

std::string adapterToolPath() {
  return std::string(VELMOR_SOURCE_DIR) + "/packaging/velmor-adapter";
}

// The stdout and stderr files lie next to dir_, and dir_ is declared before them, so it is set
// when they are built.
CoordinatorServer::CoordinatorServer(const Namespace& ns, std::string dir, std::string listen)
    : ns_(ns),
      dir_(std::move(dir)),
      listen_(std::move(listen)),
      outPath_(dir_ + ".out"),
      errPath_(dir_ + ".err") {}

core::Error CoordinatorServer::init(bool gre, const std::vector<std::string>& extra) {
  const std::string coordinator = programPath("coordinator");
  std::vector<std::string> argv = {coordinator, "init", dir_, "--listen", listen_};
  // Extra arguments follow --listen, after the ones this class passes.
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto made = runProgram(argv);
  if (!made.ok()) return core::Error::New("coordinator init: " + made.describe());
  // GRE is written between init and signing, so signDirectory runs on the changed folder.
  if (gre) {
    // init has no switch for it: the operator sets "GRE" in config.json, and so do we.
    const std::string path = dir_ + "/config.json";
    // Parsing with exceptions off yields a discarded value on bad text rather than throwing.
    auto config = nlohmann::json::parse(readText(path), nullptr, false);
    if (config.is_discarded()) return core::Error::New(path + ": not JSON");
    config["GRE"] = true;
    // Two-space indentation and a final newline, written atomically with mode 0600.
    const std::string text = config.dump(2) + "\n";
    if (auto e = core::WriteFileAtomic(path, core::as_bytes(text), 0600, ".config.json-")) return e;
  }
  return signDirectory();
}

core::Error CoordinatorServer::join(const CoordinatorServer& from,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      programPath("coordinator"), "join", dir_, "--from", from.dir(), "--listen", listen_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto joined = runProgram(argv);
  if (!joined.ok()) return core::Error::New("coordinator join: " + joined.describe());
  return {};
}

core::Error CoordinatorServer::signDirectory() {
  // A failed sign is reported with the program's output.
  auto signed_ = runProgram({programPath("coordinator"), "directory", "sign", dir_});
  if (!signed_.ok()) return core::Error::New("coordinator directory sign: " + signed_.describe());
  return {};
}

core::Error CoordinatorServer::start() {
  // serve appends to the same files after a restart: look only at what this start writes.
  const std::size_t seen = readText(outPath_).size();
  if (auto e = serve_.start(ns_.command({programPath("coordinator"), "serve", dir_}), outPath_,
                            errPath_))
    return e;
  // The search starts at seen, so if earlier runs left 500 bytes, only text after byte 500 counts;
  // the wait also ends if serve exits.
  bool serving = waitUntil(kStartGuard, [&] {
    return readText(outPath_).find("serving on", seen) != std::string::npos || !serve_.running();
  });
  if (serving && serve_.running()) return {};
  // A wait that ended because serve exited is told apart from a serve that never announced itself.
  std::string why = serve_.running() ? "it never said it serves" : serve_.howItEnded();
  // Ensures no serve process is left after a failed start.
  serve_.stop(SIGKILL);
  return core::Error::New("coordinator serve did not start (" + why + "); its stderr:\n" +
                          tail(log()));
}

core::Error CoordinatorServer::stop() {
  if (!serve_.running())
    return core::Error::New("coordinator serve had already ended (" + serve_.howItEnded() + "):\n" +
                            tail(log()));
  // A nonzero result from the SIGTERM stop counts as an unclean end.
  if (serve_.stop(SIGTERM) != 0)
    return core::Error::New("coordinator serve did not stop cleanly (" + serve_.howItEnded() +
                            "):\n" + tail(log()));
  return {};
}

core::Error CoordinatorServer::restart() {
  if (auto e = stop()) return e;
  return start();
}

}  // namespace velmor::integration
