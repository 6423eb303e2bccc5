// The service body's host state: the one engine, the machine key, the preferences last applied
// and the last error, shared by the preference watcher, the control handler, the update idle
// check and the final shutdown.
//
// Lock order: the host lock is taken before any engine call and never from inside the engine.
// Methods named *Locked expect the caller to hold the host lock; the others take it themselves.
#pragma once

#include <chrono>
#include <mutex>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "desktop/client.h"
#include "desktop/options.h"
#include "settings/preferences.h"
#include "protocol/records.h"

namespace velmor::agent {

using namespace std::chrono_literals;

// The longest the service waits for the engine to stop.
inline constexpr core::Clock::duration kEngineStopLimit = 12s;
inline constexpr core::Clock::duration kEngineStopPoll = 25ms;

// Stops the engine and waits until it is no longer busy: "VPN shutdown timed out" after limit.
core::Error waitStop(desktop::Client& engine, core::Clock::duration limit = kEngineStopLimit);

class Host {
 public:
  // ctx is the service body's context; base the engine options every start builds on.
  Host(core::Context ctx, desktop::Options base, desktop::EngineHooks engineHooks = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::mutex& lock() { return mu_; }
  desktop::Client& engine() { return engine_; }

  // Start-up: loads the machine key (a failure is kept as the identity error and as the last
  // error), then applies the preferences read at start.
  void loadIdentityLocked();
  void startWithPreferencesLocked(const settings::PreferencesResult& read);

  // The start step: the context's error, else the identity error, else the engine's Start with
  // the base options, these preferences and the machine key.
  core::Error startLocked(const settings::Preferences& prefs);
  // The apply step: restart the engine if the connection settings call for it; records the
  // outcome as the apply-ok flag and the last error.
  core::Error applyLocked(const settings::Preferences& next);

  // One tick of the preference watcher.
  void watchPreferences();
  // Whether the updater may install now.
  bool updateIdle();
  // Stops the engine at the end of the service (at most kEngineStopLimit).
  void shutdown();

  // The control operations, each with the host lock held.
  core::Error opStartLocked();
  core::Error opStopLocked();
  core::Error opNewIPLocked();
  core::Error opUpdateReadyLocked();

  core::Error lastErrorLocked() const { return lastError_; }
  // A broken deployment settings file: every engine start fails with it.
  void setDeploymentErrorLocked(core::Error err) { deploymentError_ = std::move(err); }

 private:
  core::Error setDisabledLocked(bool disabled);

  const core::Context ctx_;
  const desktop::Options base_;
  std::mutex mu_;  // the host lock
  desktop::Client engine_;
  core::Bytes machineKey_;        // guarded by mu_
  core::Error identityError_;     // guarded by mu_
  core::Error deploymentError_;   // guarded by mu_
  settings::Preferences applied_;  // guarded by mu_
  bool applyOk_ = false;          // guarded by mu_
  core::Error lastError_;         // guarded by mu_
};

}  // namespace velmor::agent
