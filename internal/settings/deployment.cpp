/*
 * Produces the deployment in force. Embedded starts from the compiled values; read_settings then
 * checks the machine settings file, reads at most 64 KiB of it and decodes it over those values. A
 * missing file changes nothing. Any other failure is returned wrapped with the path, and the
 * deployment keeps the compiled values.
 */
#include "settings/deployment.h"

#include "core/file.h"
#include "platform/environment.h"
#include "settings/settings_file.h"

#ifndef VELMOR_SERVER_ADDRESS
#define VELMOR_SERVER_ADDRESS ""
#endif
#ifndef VELMOR_SERVER_FINGERPRINT
#define VELMOR_SERVER_FINGERPRINT ""
#endif
#ifndef VELMOR_DEPLOYMENT_KEY
#define VELMOR_DEPLOYMENT_KEY ""
#endif

namespace velmor::settings {

namespace {

using core::Error;

constexpr std::size_t kMaxSettingsFileSize = 64 * 1024;

// Reads the settings over base; a missing file is no error.
Error read_settings(const std::string& path, Deployment& base) {
  auto trusted = trustedSettingsFile(path);
  if (!trusted) return trusted.error();
  if (!*trusted) return {};
  auto data = core::ReadFile(path, kMaxSettingsFileSize);
  if (!data) return data.error();
  return decodeDeploymentSettings(core::as_text(*data), base);
}

}  // namespace

Deployment compiledDeployment() {
  return Deployment{VELMOR_SERVER_ADDRESS, VELMOR_SERVER_FINGERPRINT, VELMOR_DEPLOYMENT_KEY, "",
                    ""};
}

std::string DeploymentSettingsPath() { return platform::OrvantisDirectory() + "/deployment.json"; }

Error decodeDeploymentSettings(std::string_view data, Deployment& base) {
  // Decoding into a copy and assigning only on success means a file that fails halfway leaves base
  // untouched.
  Deployment decoded = base;
  if (auto err = core::json::Decode(data, decoded)) return err;
  base = std::move(decoded);
  return {};
}

EmbeddedDeployment Embedded() {
  EmbeddedDeployment result{compiledDeployment(), {}};
  std::string path = DeploymentSettingsPath();
  if (auto err = read_settings(path, result.deployment))
    result.error = Error::Wrap("deployment settings " + path, err);
  return result;
}

}  // namespace velmor::settings
