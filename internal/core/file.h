// Whole-file replacement: every persisted file is written to a temporary file in the same
// directory, flushed, closed and then moved over the target, and the temporary file is removed
// on every way out. Readers therefore see either the old or the new contents, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::core {

enum class Replace {
  replace,     // rename over an existing target
  no_replace,  // fail with EEXIST when the target exists (first creation of a key file)
};

// Writes data to path atomically with the given mode. temp_prefix names the temporary file
// ("<dir>/<temp_prefix>XXXXXX"); the directory is flushed after the move.
Error WriteFileAtomic(const std::string& path, ByteView data, mode_t mode,
                      std::string_view temp_prefix, Replace how = Replace::replace);

// Reads a whole regular file; refuses anything larger than limit bytes.
Result<Bytes> ReadFile(const std::string& path, std::size_t limit = 64u << 20);

// Flushes a directory's entries to disk.
Error SyncDirectory(const std::string& dir);

// The directory part of a path ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace velmor::core
