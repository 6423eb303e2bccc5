/*
 * Locates, validates, reads and writes adapter.json. readAdapter decodes the file and then runs
 * the platform's checkRecord; saveAdapter replaces the file atomically with mode 0600.
 */
#include "tunnel/adapter_record.h"

#include <algorithm>
#include <cctype>

#include "core/file.h"
#include "platform/environment.h"

namespace velmor::tunnel {

namespace {
constexpr std::size_t kMaxInterfaceNameBytes = 15;  // IFNAMSIZ less the terminating zero
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr core::FileMode kRecordMode = 0600;
}  // namespace

std::string adapterPath() { return platform::DataDirectory() + "/adapter.json"; }

// For example "velmor0" passes, while a 16-byte name, "a b" or "tun:0" fails.
bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceNameBytes) return false;
  if (name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c));
  });
}

core::Result<AdapterRecord> readAdapter(const std::string& path) {
  auto data = core::ReadFile(path, kMaxRecordBytes);
  if (!data) return data.error();
  AdapterRecord record;
  // Read, decode and check run in turn; a record that decodes but fails checkRecord is still an
  // error.
  if (auto err = core::json::Decode(core::as_text(*data), record)) return err;
  if (auto err = checkRecord(record)) return err;
  return record;
}

core::Error saveAdapter(const std::string& path, const AdapterRecord& record) {
  return core::WriteFileAtomic(path, core::as_bytes(core::json::Encode(record)), kRecordMode,
                               "adapter-");
}

}  // namespace velmor::tunnel
