/*
 * Path helper and the shared file-too-large sentinel.
 */
#include "core/file.h"

namespace velmor::core {

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/etc" gives "/", and "a/b" gives "a".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

const Error& ErrFileTooLarge() {
  static const Error e = Error::New("file too large");
  return e;
}

}  // namespace velmor::core
