#include "uilog/rotate.h"

#include <filesystem>
#include <system_error>

namespace velmor::uilog {

void rotateLarger(const std::string& path, std::uintmax_t limitBytes) {
  std::error_code ec;
  // Only the log file itself rotates: a link under its name is not measured by what it points
  // to, and is then refused by the open.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size <= limitBytes) return;
  const std::string older = path + ".old";
  std::filesystem::remove(older, ec);
  std::filesystem::rename(path, older, ec);
}

}  // namespace velmor::uilog
