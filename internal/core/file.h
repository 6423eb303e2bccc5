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

// Reads a whole regular file; refuses anything larger than limit bytes with an error whose cause
// is ErrFileTooLarge(), so that callers can tell an oversized file from an unreadable one.
Result<Bytes> ReadFile(const std::string& path, std::size_t limit = 64u << 20);
const Error& ErrFileTooLarge();  // "file too large"

// Creates a directory and any missing parents with the given mode (before the umask); existing
// directories are left as they are. A path element that exists but is not a directory fails.
Error MakeDirectories(const std::string& path, mode_t mode);

// Flushes a directory's entries to disk.
Error SyncDirectory(const std::string& dir);

// The directory part of a path ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace velmor::core
