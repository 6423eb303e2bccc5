// The host's start, apply and watch steps and the engine's final stop.
#include "agent/host.h"

#include <thread>
#include <utility>

#include "agent/apply_preferences.h"
#include "agent/control_records.h"
#include "identity/identity.h"

namespace velmor::agent {

// Stop is requested once, then Busy is checked every kEngineStopPoll until it clears or the
// deadline passes. With the 12 s default that is about 480 checks. On timeout the engine may still
// be busy.
core::Error waitStop(desktop::Client& engine, core::Clock::duration limit) {
  engine.Stop();
  const auto deadline = core::Clock::now() + limit;
  while (engine.Busy()) {
    if (core::Clock::now() >= deadline) return core::Error::New("VPN shutdown timed out");
    std::this_thread::sleep_for(kEngineStopPoll);
  }
  return {};
}

Host::Host(core::Context ctx, desktop::Options base, desktop::EngineHooks engineHooks)
    : ctx_(std::move(ctx)), base_(std::move(base)), engine_(std::move(engineHooks)) {}

// A failed load leaves machineKey_ as it was. lastError_ is copied from identityError_ on both
// paths, so a successful first load leaves it empty.
void Host::loadIdentityLocked() {
  auto key = identity::LoadMachine();
  if (key)
    machineKey_ = std::move(*key);
  else
    identityError_ = key.error();
  lastError_ = identityError_;
}

// applied_ takes the read preferences even when the read failed, and applyOk_ false makes the next
// watcher tick apply again. With Disabled set nothing starts, and applyOk_ still turns false if
// loadIdentityLocked left an error.
void Host::startWithPreferencesLocked(const settings::PreferencesResult& read) {
  applied_ = read.preferences;
  if (read.error) {
    lastError_ = read.error;
    applyOk_ = false;
    return;
  }
  if (!applied_.Disabled) lastError_ = startLocked(applied_);
  applyOk_ = !lastError_;
}

// The checks run in a fixed order: a finished context wins over an identity error, which wins over
// a deployment error. Options start from base_ and take only address, name, proxy and protocol
// from prefs, plus the machine key.
core::Error Host::startLocked(const settings::Preferences& prefs) {
  if (ctx_.Done()) return ctx_.Err();
  if (identityError_) return identityError_;
  if (deploymentError_) return deploymentError_;
  desktop::Options options = base_;
  options.Address = prefs.Address;
  options.Name = prefs.Name;
  options.PrivateKey = machineKey_;
  options.Proxy = prefs.Proxy;
  options.Protocol = prefs.Protocol;
  return engine_.Start(std::move(options));
}

// The engine counts as running only if the last apply succeeded. The stop and start callbacks run
// with the host lock that the caller holds.
core::Error Host::applyLocked(const settings::Preferences& next) {
  const bool running = engine_.Busy() && applyOk_;
  core::Error err = applyConnectionPreferences(
      applied_, running, [&] { return waitStop(engine_); },
      [&](const settings::Preferences& p) { return startLocked(p); }, next);
  applyOk_ = !err;
  lastError_ = err;
  return err;
}

// The preference watcher task, every 500 ms; takes the host lock.
void Host::watchPreferences() {
  std::lock_guard lock(mu_);
  const settings::PreferencesResult read = settings::ReadPreferences();
  // A failed read changes neither applied_ nor the engine. applyOk_ false forces the next good
  // read to be applied even if nothing changed.
  if (read.error) {
    lastError_ = read.error;
    applyOk_ = false;
    return;
  }
  // After any failed apply, every tick calls applyLocked again until one succeeds.
  if (applyOk_ && sameConnectionSettings(read.preferences, applied_)) return;
  applyLocked(read.preferences);
}

// The updater's task; takes the host lock so that it never sees a restart half done.
bool Host::updateIdle() {
  std::lock_guard lock(mu_);
  return engine_.UpdateIdle();
}

void Host::shutdown() {
  std::lock_guard lock(mu_);
  (void)waitStop(engine_);  // a hung engine must not keep the service from stopping
}

// The write happens first, and a failed write returns before the engine is touched.
core::Error Host::setDisabledLocked(bool disabled) {
  const settings::PreferencesResult written =
      settings::UpdatePreferences([disabled](settings::Preferences& p) {
        p.Disabled = disabled;
        return core::Error();
      });
  if (written.error) return written.error;
  return applyLocked(written.preferences);
}

core::Error Host::opStartLocked() { return setDisabledLocked(false); }

core::Error Host::opStopLocked() { return setDisabledLocked(true); }

core::Error Host::opNewIPLocked() {
  const settings::PreferencesResult read = settings::ReadPreferences();
  if (read.error) return read.error;
  // wasBusy decides the failure paths below: the engine is restarted only if it was running before
  // this operation.
  const bool wasBusy = engine_.Busy();
  applyOk_ = false;  // the watcher re-applies should this stop half-way
  if (auto err = waitStop(engine_)) return err;

  const settings::PreferencesResult cleared =
      settings::UpdatePreferences([](settings::Preferences& p) {
        p.LastIP.clear();
        return core::Error();
      });
  // If clearing LastIP fails, the engine restarts with the preferences read before. If rotation
  // fails, it restarts with the cleared ones and the old key.
  if (cleared.error) {
    if (wasBusy) applyLocked(read.preferences);
    return cleared.error;
  }
  auto key = identity::RotateMachine();
  if (!key) {
    if (wasBusy) applyLocked(cleared.preferences);
    return key.error();
  }
  // Once the key has rotated, the operation reports success. A failed restart shows only through
  // the lastError_ that applyLocked sets.
  machineKey_ = std::move(*key);
  identityError_ = {};
  lastError_ = {};
  (void)engine_.ForgetIdentity();
  applyLocked(cleared.preferences);
  return {};
}

// Every refusal, whether a read error, auto-update being off or a busy engine, gives the same
// kUpdateNotReady error.
core::Error Host::opUpdateReadyLocked() {
  const settings::PreferencesResult read = settings::ReadPreferences();
  if (read.error || read.preferences.DisableAutoUpdate || !engine_.UpdateIdle())
    return core::Error::New(std::string(kUpdateNotReady));
  return {};
}

}  // namespace velmor::agent
