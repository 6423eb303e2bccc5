#include "updater/installer_file.h"

#include <filesystem>

#include "core/crypto.h"
#include "core/file.h"
#include "platform/lock_data.h"
#include "platform/trusted_path.h"
#include "updater/check.h"
#include "updater/errors.h"

namespace velmor::updater {
namespace {

constexpr core::FileMode kDirectoryMode = 0700;
// The installer is started as a program.
constexpr core::FileMode kInstallerMode = 0700;

// The deepest directory of dir's path that exists already: the folders below it are created by
// root, so it must be one that no other user can change (no link of theirs leads the creation
// elsewhere).
std::string existingAncestor(const std::string& dir) {
  std::filesystem::path p(dir);
  std::error_code ec;
  while (p.has_relative_path() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
    p = p.parent_path();
  return p.string();
}

}  // namespace

bool digestMatches(core::ByteView body, const Manifest& manifest) {
  if (body.size() != static_cast<std::uint64_t>(manifest.Size)) return false;
  auto want = core::hex_decode(manifest.SHA256);
  return want && core::constant_time_equal(core::sha256(body), *want);
}

core::Result<std::string> storeInstaller(core::ByteView body, const Manifest& manifest) {
  const std::string dir = downloadDirectory();
  if (auto err = platform::CheckTrustedPath(existingAncestor(dir)))
    return core::Error::Wrap("download directory", err);
  if (auto err = core::MakeDirectories(dir, kDirectoryMode)) return err;
  if (auto err = platform::CheckTrustedPath(dir))
    return core::Error::Wrap("download directory", err);
  if (auto err = platform::LockData(dir)) return err;
  const std::string path = dir + "/" + installerName(manifest.Version);
  if (auto err = core::WriteFileAtomic(path, body, kInstallerMode, "download-")) return err;
  if (auto err = verifyInstallerFile(path, manifest)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return err;
  }
  return path;
}

}  // namespace velmor::updater
