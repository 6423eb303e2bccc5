#include "settings/deployment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.h"
#include "platform/environment.h"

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

// Only root (or the account running this program, for a development tree) may have written
// the file: it decides which server certificate is trusted.
Error check_trusted(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Error::New("unexpected link");
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return Error::New("not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error::New("writable by other users");
  return {};
}

// Reads the settings over base; a missing file is no error.
Error read_settings(const std::string& path, Deployment& base) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::System("stat " + path, errno);
  }
  if (auto err = check_trusted(st)) return err;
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
