#include "uilog/rotate.h"

#include <filesystem>
#include <system_error>

namespace velmor::uilog {

void rotateLarger(const std::string& path, std::uintmax_t limitBytes) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size <= limitBytes) return;
  const std::string older = path + ".old";
  std::filesystem::remove(older, ec);
  std::filesystem::rename(path, older, ec);
}

}  // namespace velmor::uilog
