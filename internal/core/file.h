// Whole-file replacement: every persisted file is written to a temporary file in the same
// directory, flushed, closed and then moved over the target, and the temporary file is removed
// on every way out. Readers therefore see either the old or the new contents, never a mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::core {

// Permission bits as Unix writes them (0600: the owner reads and writes).
using FileMode = std::uint32_t;

enum class Replace {
  replace,     // rename over an existing target
  no_replace,  // fail with EEXIST when the target exists (first creation of a key file)
};

// Writes data to path atomically with the given mode. temp_prefix names the temporary file
// ("<dir>/<temp_prefix>XXXXXX"); the directory is flushed after the move.
Error WriteFileAtomic(const std::string& path, ByteView data, FileMode mode,
                      std::string_view temp_prefix, Replace how = Replace::replace);

// Reads a whole regular file; refuses anything larger than limit bytes with an error whose cause
// is ErrFileTooLarge(), so that callers can tell an oversized file from an unreadable one.
Result<Bytes> ReadFile(const std::string& path, std::size_t limit = 64u << 20);
const Error& ErrFileTooLarge();  // "file too large"

// Creates a directory and any missing parents with the given mode (before the umask); existing
// directories are left as they are. A path element that exists but is not a directory fails.
Error MakeDirectories(const std::string& path, FileMode mode);
// Creates one directory with the given mode (before the umask); one that exists already is
// fine. A failure is the system error "mkdir <path>: ..." with its code.
Error MakeDirectory(const std::string& path, FileMode mode);

// Whether anything exists at path (a link is followed).
bool PathExists(const std::string& path);
// When the file at path was last modified (a link is followed); nullopt when it cannot be told.
std::optional<std::chrono::system_clock::time_point> ModificationTime(const std::string& path);

// Flushes a directory's entries to disk.
Error SyncDirectory(const std::string& dir);

// The directory part of a path ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace velmor::core
