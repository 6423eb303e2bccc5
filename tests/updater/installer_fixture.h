// What the installer tests share: an installer's bytes and their manifest, files read and
// written byte for byte, and ProgramData for the scope of one case.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/crypto.h"
#include "support/scoped_env.h"
#include "updater/manifest.h"

namespace velmor::updater {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string installerBytes() {
  std::string out = "#!/bin/sh\nexit 0\n";
  out.resize(2048, '#');
  return out;
}

inline Manifest manifestOf(const std::string& body, const std::string& version = "2.0.0") {
  return Manifest{version, "https://updates.velmor.test/ver/velmor/setup.run",
                  core::hex_encode(core::sha256(core::as_bytes(body))),
                  static_cast<std::int64_t>(body.size())};
}

// ProgramData for the scope of one case.
class ProgramDataScope {
 public:
  explicit ProgramDataScope(const std::string& path) : env_("ProgramData", path) {}

 private:
  velmor::testing::ScopedEnv env_;
};

}  // namespace velmor::updater
