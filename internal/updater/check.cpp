/*
 * Runs one update check end to end. checkConfigured gathers the host, key and proxy from the
 * settings and builds a client. checkConfirmed then downloads and verifies the manifest, asks for
 * confirmation, downloads the installer, checks its digest and stores it. Each step returns its
 * error at once, so nothing is stored unless every earlier step held.
 */
#include "updater/check.h"

#include "core/crypto.h"
#include "platform/environment.h"
#include "settings/deployment.h"
#include "settings/preferences.h"
#include "updater/download.h"
#include "updater/errors.h"
#include "updater/installer_file.h"
#include "updater/manifest.h"
#include "updater/update_url.h"
#include "updater/version.h"

namespace velmor::updater {
namespace {

// Strips ASCII whitespace at both ends; an all-space string becomes empty.
std::string_view trimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

std::string downloadDirectory() { return platform::OrvantisDirectory() + "/updates"; }

core::Result<std::string> checkConfirmed(const core::Context& ctx, HttpClient& client,
                                         core::ByteView key, std::string_view ownVersion,
                                         const Confirm& confirm) {
  auto document = download(ctx, client, manifestLocation(client.updateHost()), kMaxManifestBytes);
  if (!document) return document.error();
  Verified verified = Verify(*document, key, ownVersion, client.updateHost());
  if (verified.error) return verified.error;
  const Manifest& manifest = verified.manifest;
  // An empty Confirm asks nothing and lets the update go ahead.
  if (confirm && !confirm(manifest.Version)) return ErrUpdateDeclined();

  // The manifest's Size is the limit, so a longer installer fails as too large before its digest
  // is checked.
  auto installer = download(ctx, client, manifest.URL, static_cast<std::size_t>(manifest.Size));
  if (!installer) return installer.error();
  if (!digestMatches(*installer, manifest)) return ErrUpdateHashMismatch();
  return storeInstaller(*installer, manifest);
}

core::Result<std::string> checkConfigured(const core::Context& ctx, const Confirm& confirm) {
  // The preferences result is not checked for an error; only its proxy is used.
  const settings::PreferencesResult prefs = settings::ReadPreferences();
  const settings::EmbeddedDeployment deployment = settings::Embedded();
  if (deployment.error) return deployment.error;
  const std::string& host = deployment.deployment.UpdateHost;
  if (host.empty()) return ErrNoUpdateHost();
  if (!plainHost(host)) return core::Error::New("invalid update host setting");
  // Trimming first keeps a trailing newline or spaces in the setting from breaking the decoding.
  auto key = core::base64_decode(trimSpace(deployment.deployment.UpdateKey));
  if (!key) return core::Error::Wrap("update key", key.error());

  HttpClient client(ClientSettings{host, prefs.preferences.Proxy, {}, kExchangeLimit});
  return checkConfirmed(ctx, client, *key, ownVersion(), confirm);
}

}  // namespace velmor::updater
