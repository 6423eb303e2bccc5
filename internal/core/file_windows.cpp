/*
 * Windows counterparts of the same file calls. A randomly named temporary file, opened with no
 * sharing, receives the data, is flushed and closed, and then MoveFileExW puts it in place,
 * retrying for a while when another handle holds the target. Handle and TempFile are scope guards,
 * and their declaration order in WriteFileAtomic makes the handle close before the file is
 * deleted. Directory creation skips drive and root prefixes, and ReadFile opens with full sharing
 * under a size cap.
 */
#include <cerrno>
#include <cstdio>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/win32.h"

namespace velmor::core {

namespace {

// An open file handle, closed once.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Returns true when already closed. std::exchange marks the handle invalid as it is passed to
  // CloseHandle, so the destructor never closes it a second time.
  bool close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
    return ok;
  }

 private:
  HANDLE h_;
};

// Removes the temporary file unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::DeleteFileW(Widen(path_).c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

Error write_all(HANDLE h, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a DWORD count, so each call is capped at 1 GiB; a 3 GiB buffer goes out in
    // at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) return LastWindowsError("write");
    if (n == 0) return ErrShortWrite();
    done += n;
  }
  return {};
}

// A new file of a name nobody has yet ("<dir>/<prefix><12 hex digits>"), opened for writing.
Result<std::pair<std::string, HANDLE>> create_temporary(const std::string& dir,
                                                        std::string_view prefix) {
  // attempt runs from 0 to 8, so at most nine names are tried, and only ERROR_FILE_EXISTS leads to
  // another try.
  for (int attempt = 0;; ++attempt) {
    std::uint8_t nonce[6];
    if (auto e = fill_random(nonce)) return e;
    std::string path = dir + "/" + std::string(prefix) + hex_encode(ByteView(nonce, sizeof nonce));
    // CREATE_NEW fails rather than open an existing file, and share mode 0 keeps other handles off
    // the file while it is written.
    HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::pair{path, h};
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt == 8)
      return WindowsError("create temporary file in " + dir, code);
  }
}

// Windows refuses to replace a file while another handle has it open (a reader of the service's
// files holds one for a moment), where Linux swaps the name under the reader. The move is tried
// again for up to 2 s while that is why it fails.
constexpr int kMoveAttempts = 200;
constexpr DWORD kMoveRetryMs = 10;

Error move_into_place(const std::string& from, const std::string& to, Replace how) {
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (how == Replace::replace) flags |= MOVEFILE_REPLACE_EXISTING;
  const std::wstring source = Widen(from), target = Widen(to);
  // Attempts count from 1, giving at most 200 calls and 199 sleeps. For no_replace, or for any
  // other error code, the error is returned at once.
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(), flags)) return {};
    DWORD code = ::GetLastError();
    bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (how == Replace::no_replace || !held || attempt == kMoveAttempts)
      return WindowsError((how == Replace::replace ? "rename " : "move ") + to, code);
    ::Sleep(kMoveRetryMs);
  }
}

bool is_drive_or_share_root(const std::string& part) {
  // Prefixes such as "C:" from "C:\a\b" name a drive, not a directory that CreateDirectoryW could
  // create.
  if (part.size() == 2 && part[1] == ':') return true;  // "C:"
  return part.empty() || part == "/" || part == "//";
}

}  // namespace

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the move is on disk, so there is no
// separate step for the directory's entries.
Error SyncDirectory(const std::string&) { return {}; }

// The mode has no Windows meaning: a new file takes the access rule of its directory, and the
// private directories carry their own (platform::LockData).
Error WriteFileAtomic(const std::string& path, ByteView data, FileMode,
                      std::string_view temp_prefix, Replace how) {
  std::string dir = DirName(path);
  auto created = create_temporary(dir, temp_prefix);
  if (!created) return created.error();
  TempFile temp(created->first);
  // file is declared after temp, so it is destroyed first: the unshared handle closes before
  // TempFile deletes the file.
  Handle file(created->second);
  if (auto e = write_all(file.get(), data)) return Error::Wrap("write " + temp.path(), e);
  if (!::FlushFileBuffers(file.get())) return LastWindowsError("sync " + temp.path());
  // Closed explicitly so that a close failure is reported before the move.
  if (!file.close()) return LastWindowsError("close " + temp.path());
  if (auto e = move_into_place(temp.path(), path, how)) return e;
  temp.keep();
  return {};
}

Error MakeDirectory(const std::string& path, FileMode) {
  // A null security descriptor gives the directory the default access rules. ERROR_ALREADY_EXISTS
  // counts as success, whatever kind of entry is there.
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return WindowsError("mkdir " + path, code);
  }
  return {};
}

bool PathExists(const std::string& path) {
  // Any failure, including denied access, reads as absent.
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::chrono::system_clock::time_point> ModificationTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ull;
  // The two 32-bit halves form the 64-bit tick count. Subtracting the offset moves it to the Unix
  // epoch, and multiplying by 100 turns ticks into nanoseconds.
  std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
  auto since = std::chrono::nanoseconds((ticks - kUnixEpochIn100ns) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

Error MakeDirectories(const std::string& path, FileMode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  // Both separators split the path: "C:\a/b" gives "C:" (skipped), then "C:\a", then "C:\a/b".
  // Parts that end in a separator are skipped too.
  for (std::size_t end = path.find_first_of("/\\", 1);; end = path.find_first_of("/\\", end + 1)) {
    std::string part = path.substr(0, end);
    bool skip = is_drive_or_share_root(part) || part.back() == '/' || part.back() == '\\';
    if (!skip && !::CreateDirectoryW(Widen(part).c_str(), nullptr)) {
      DWORD code = ::GetLastError();
      // After a failure the attributes decide. A directory at part counts as success whatever the
      // code, an existing non-directory becomes ENOTDIR, and anything else returns the Windows
      // error.
      DWORD attributes = ::GetFileAttributesW(Widen(part).c_str());
      bool directory =
          attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
      if (code == ERROR_ALREADY_EXISTS && !directory)
        return Error::System("mkdir " + part, ENOTDIR);
      if (code != ERROR_ALREADY_EXISTS && !directory) return WindowsError("mkdir " + part, code);
    }
    if (end == std::string::npos) return {};
  }
}

Result<Bytes> ReadFile(const std::string& path, std::size_t limit) {
  // The share flags let other handles read, write, rename or delete the file meanwhile.
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open, so a directory is refused below as not a
  // regular file instead of failing at open.
  Handle file(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return LastWindowsError("open " + path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return LastWindowsError("stat " + path);
  // A type other than FILE_TYPE_DISK means a pipe or character device.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK)
    return Error::New("read " + path + ": not a regular file");
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr))
      return LastWindowsError("read " + path);
    if (n == 0) return out;
    // As on Linux, the cap is checked before appending, so a file of exactly limit bytes is
    // accepted.
    if (out.size() + n > limit) return Error::Wrap("read " + path, ErrFileTooLarge());
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace velmor::core
