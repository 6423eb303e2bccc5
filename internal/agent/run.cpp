#include "agent/run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent/control_handler.h"
#include "agent/control_records.h"
#include "agent/control_server.h"
#include "agent/host.h"
#include "core/bytes.h"
#include "core/cleanups.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/json.h"
#include "platform/environment.h"
#include "platform/lock_data.h"
#include "serverlist/store.h"
#include "settings/deployment.h"
#include "settings/preferences.h"
#include "updater/schedule.h"

namespace velmor::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTokenBytes = 32;
constexpr auto kPreferenceWatchInterval = 500ms;
constexpr mode_t kEndpointFileMode = 0600;
constexpr mode_t kDataDirectoryMode = 0700;

core::Result<std::string> drawToken() {
  auto bytes = core::random_bytes(kTokenBytes);
  if (!bytes) return core::Error::Wrap("control token", bytes.error());
  return core::hex_encode(*bytes);
}

core::Error writeEndpoint(const Endpoint& ep) {
  const std::string path = endpointPath();
  if (auto err = core::MakeDirectories(core::DirName(path), kDataDirectoryMode)) return err;
  return core::WriteFileAtomic(path, core::as_bytes(core::json::Encode(ep)), kEndpointFileMode,
                               "control-");
}

}  // namespace

std::string endpointPath() {
  return platform::DataDirectory() + "/" + std::string(kEndpointFileName);
}

desktop::Options baseOptions() { return baseOptions(settings::Embedded().deployment); }

desktop::Options baseOptions(const settings::Deployment& deployment) {
  desktop::Options options;
  options.Address = deployment.Address;
  options.Fingerprint = deployment.Fingerprint;
  options.Key = deployment.Key;
  options.DirectoryPath =
      core::DirName(endpointPath()) + "/" + std::string(serverlist::kCacheFileName);
  return options;
}

core::Error Run(const core::Context& ctx, const std::function<void()>& ready) {
  const settings::EmbeddedDeployment deployment = settings::Embedded();
  // The service keeps no log of its own, but a broken settings file must be seen at once by
  // whoever starts it, not only in the status.
  if (deployment.error) std::fprintf(stderr, "agent: %s\n", deployment.error.text().c_str());
  return run(ctx, ready, baseOptions(deployment.deployment),
             RunHooks{{}, updater::Run, deployment.error, NamesOptions{}});
}

// The service body's task, its steps in start-up order; the clean-up steps run in reverse order
// of registration on every way out.
core::Error run(const core::Context& serviceCtx, const std::function<void()>& ready,
                const desktop::Options& base, RunHooks hooks) {
  // Our own context.
  const core::Context ctx = serviceCtx.WithCancel();
  std::optional<Host> h;
  std::optional<ControlHandler> handler;
  std::optional<ControlServer> server;
  std::optional<NameService> names;
  std::jthread closer, watcher, updater, namesTask;
  core::Cleanups atExit;  // declared last, so its steps run while everything above still exists
  atExit.Add([ctx] { ctx.Cancel(); });

  // The machine key, the host and its engine; the engine is stopped on every way out.
  h.emplace(ctx, base, std::move(hooks.engine));
  {
    std::lock_guard lock(h->lock());
    h->loadIdentityLocked();
    h->setDeploymentErrorLocked(hooks.deploymentError);
  }
  atExit.Add([ctx, &h] {
    ctx.Cancel();
    h->shutdown();
  });

  // The preferences as they are now, and the engine unless the VPN is turned off.
  {
    std::lock_guard lock(h->lock());
    h->startWithPreferencesLocked(settings::ReadPreferences());
  }

  // A free loopback port.
  handler.emplace(*h);
  server.emplace(*handler);
  auto port = server->listenLoopback();
  if (!port) return port.error();
  atExit.Add([&server] { server->close(); });

  // The bearer token.
  auto token = drawToken();
  if (!token) return token.error();
  handler->setToken(*token);

  // Publish address and token where only administrators can read them. The file is removed
  // on every way out from here on, so a failed protection leaves no stale token behind.
  if (auto err = writeEndpoint(Endpoint{"127.0.0.1:" + std::to_string(*port), *token})) return err;
  atExit.Add([] {
    std::error_code ec;
    std::filesystem::remove(endpointPath(), ec);
  });
  if (auto err = platform::LockData(core::DirName(endpointPath()))) return err;

  // The server (configured when it was made) closes when the context ends.
  closer = std::jthread([ctx, &server] {
    ctx.Wait();
    server->close();
  });
  atExit.Add([ctx, &closer] {
    ctx.Cancel();
    closer.join();
  });

  // The service reports running.
  ready();

  // The preference watcher, waited for on the way out, and the update schedule.
  watcher = std::jthread([ctx, &h] {
    while (ctx.SleepFor(kPreferenceWatchInterval)) h->watchPreferences();
  });
  atExit.Add([ctx, &watcher] {
    ctx.Cancel();
    watcher.join();
  });
  // Names: best effort, so that a busy port 53 or a missing resolver never keeps the VPN from
  // working; the service's output says what went wrong. Undone before the engine stops.
  if (hooks.names) {
    names.emplace(h->engine(), *hooks.names);
    names->refresh();
    namesTask = std::jthread([ctx, &names] {
      while (ctx.SleepFor(kNamesRefresh)) names->refresh();
    });
    atExit.Add([ctx, &namesTask, &names] {
      ctx.Cancel();
      namesTask.join();
      names.reset();
    });
  }
  if (hooks.updater) {
    updater = std::jthread(
        [ctx, &h, schedule = hooks.updater] { schedule(ctx, [&h] { return h->updateIdle(); }); });
  }

  // Serve until the context ends; closing counts as success.
  return server->serve();
}

}  // namespace velmor::agent
