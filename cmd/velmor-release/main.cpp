// velmor-release: turns an installer built by packaging/ into a signed release.
//
//   velmor-release keygen KEYFILE
//   velmor-release sign KEYFILE VERSION URL INSTALLER [OUTDIR]
#include <cstdio>
#include <string>
#include <vector>

#include "core/file.h"
#include "updater/manifest.h"
#include "updater/release.h"

namespace {

namespace updater = velmor::updater;
namespace core = velmor::core;

constexpr char kUsage[] =
    "usage:\n"
    "  velmor-release keygen KEYFILE\n"
    "      make a new release key (mode 0600, never over an existing file) and print the public\n"
    "      key that deployments name as \"UpdateKey\"\n"
    "  velmor-release sign KEYFILE VERSION URL INSTALLER [OUTDIR]\n"
    "      write OUTDIR/latest.json (default: the current directory) announcing INSTALLER as\n"
    "      VERSION at URL, https://HOST/ver/velmor/..., signed with KEYFILE\n";

// Runtime failures exit with status 1, while usage errors exit with 2.
int fail(const std::string& what) {
  std::fprintf(stderr, "velmor-release: %s\n", what.c_str());
  return 1;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// makeReleaseKey writes the key to path and returns the public key text, which is printed for
// deployments to name.
int keygen(const std::string& path) {
  auto publicKey = updater::makeReleaseKey(path);
  if (!publicKey) return fail(publicKey.error().text());
  std::printf(
      "wrote the release key %s; keep it private, it is all it takes to publish a release.\n"
      "public key, for \"UpdateKey\" in /var/lib/Orvantis/deployment.json on every computer:\n"
      "%s\n",
      path.c_str(), publicKey->c_str());
  return 0;
}

int sign(const std::vector<std::string>& args) {
  // main calls this only with 6 or 7 words, so indices 2 to 5 always exist and index 6 is the
  // optional output directory.
  const std::string &keyFile = args[2], &version = args[3], &url = args[4], &installer = args[5];
  const std::string outDir = args.size() > 6 ? args[6] : ".";
  auto key = updater::readReleaseKey(keyFile);
  if (!key) return fail(key.error().text());
  // The read is capped one byte above kMaxInstallerBytes. An installer of exactly the limit fits
  // under the cap, while a larger one still reads as more than the limit.
  auto bytes = core::ReadFile(installer, static_cast<std::size_t>(updater::kMaxInstallerBytes) + 1);
  if (!bytes) return fail(bytes.error().text());
  auto release = updater::makeRelease(*bytes, version, url, *key);
  if (!release) return fail(release.error().text());
  const std::string out = outDir + "/latest.json";
  // latest.json is written with mode 0644 through WriteFileAtomic, using ".latest-" as its
  // temporary prefix.
  if (auto err = core::WriteFileAtomic(out, core::as_bytes(release->document), 0644, ".latest-"))
    return fail(err.text());
  // The printed steps copy the installer first and latest.json last. A computer that reads the
  // manifest then finds the installer it names already in place.
  std::printf(
      "wrote %s for version %s (%lld bytes, SHA-256 %s).\n"
      "copy to the update host %s:\n"
      "  %s\n    -> %s\n"
      "  %s\n    -> %s  (last, once the installer is in place)\n"
      "computers take it when /var/lib/Orvantis/deployment.json names\n"
      "  \"UpdateHost\": \"%s\", \"UpdateKey\": \"%s\"\n",
      out.c_str(), version.c_str(), static_cast<long long>(release->manifest.Size),
      release->manifest.SHA256.c_str(), release->updateHost.c_str(), installer.c_str(), url.c_str(),
      out.c_str(), updater::manifestLocation(release->updateHost).c_str(),
      release->updateHost.c_str(), updater::publicKeyText(*key).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // keygen takes exactly one path. sign takes four arguments plus an optional output directory,
  // which is 6 or 7 words counting the program name. Anything else prints the usage with status 2.
  if (args.size() == 3 && args[1] == "keygen") return keygen(args[2]);
  if ((args.size() == 6 || args.size() == 7) && args[1] == "sign") return sign(args);
  return usage();
}
