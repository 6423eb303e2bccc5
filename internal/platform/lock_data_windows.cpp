#include "platform/lock_data.h"

// windows.h before the security headers.
#include "core/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/lock_data_windows.h"

namespace velmor::platform {

namespace {

using core::Error;
using core::UniqueFd;

Error linkError(const std::string& path) {
  return Error::New("unexpected link in private data: " + path);
}

bool isReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

struct Listed {
  std::string name;
  DWORD attributes;
};

// The entries of a directory, in lexical (byte) order of their UTF-8 names.
core::Result<std::vector<Listed>> listEntries(const std::string& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(core::Widen(path + "/*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return core::LastWindowsError("list " + path);
  std::vector<Listed> entries;
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    std::string name = core::Narrow(found.cFileName);
    if (name != "." && name != "..") entries.push_back({std::move(name), found.dwFileAttributes});
    if (!::FindNextFileW(search, &found)) {
      code = ::GetLastError();
      break;
    }
  }
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return core::WindowsError("list " + path, code);
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return entries;
}

struct Opened {
  UniqueFd handle;
  bool directory = false;
};

// Opens the entry itself, never what a reparse point leads to, and tells from the open handle
// what it is, so that an entry swapped for a link after the listing is refused rather than
// followed. A directory stays open without delete sharing while its entries are walked: it
// cannot be renamed or replaced under the walk.
core::Result<Opened> openEntry(const std::string& path, bool listedAsDirectory) {
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // A file the service replaces during the walk must stay replaceable.
  if (!listedAsDirectory) share |= FILE_SHARE_DELETE;
  HANDLE h = ::CreateFileW(
      core::Widen(path).c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, share, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::LastWindowsError("open " + path);
  Opened opened{UniqueFd(core::FdFromHandle(h))};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return core::LastWindowsError("open " + path);
  if (isReparsePoint(info.dwFileAttributes)) return linkError(path);
  opened.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return opened;
}

Error walkEntries(const std::string& path, const VisitEntry& visit) {
  auto entries = listEntries(path);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    const std::string child = path + "/" + entry.name;
    // The listing shows links the open below cannot always tell (Wine shows a link to a
    // directory only here).
    if (isReparsePoint(entry.attributes)) return linkError(child);
    auto opened = openEntry(child, (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    // The service writes its files while the walk runs: a temporary file that was renamed or
    // removed since the listing is gone, not a failure.
    if (!opened && opened.error().has_code(ENOENT)) continue;
    if (!opened) return opened.error();
    const HANDLE h = core::HandleFromFd(opened->handle.get());
    if (auto err = visit(h, child, opened->directory)) return err;
    if (opened->directory) {
      if (auto err = walkEntries(child, visit)) return err;
    }
  }
  return {};
}

// A security descriptor from SDDL, freed once.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() { ::LocalFree(descriptor_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  Error parse(const std::string& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            core::Widen(sddl).c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
      return core::LastWindowsError("access rule " + sddl);
    BOOL present = FALSE, defaulted = FALSE;
    if (!::GetSecurityDescriptorDacl(descriptor_, &present, &dacl_, &defaulted))
      return core::LastWindowsError("access rule " + sddl);
    if (!present || dacl_ == nullptr)
      return core::WindowsError("access rule " + sddl, ERROR_OBJECT_NOT_FOUND);
    return {};
  }
  PACL dacl() const { return dacl_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  PACL dacl_ = nullptr;
};

}  // namespace

std::string privateAccessRule(bool directory) {
  const std::string inherit = directory ? "OICI" : "";
  return "D:P(A;" + inherit + ";FA;;;SY)(A;" + inherit + ";FA;;;BA)";
}

Error walkPrivateData(const std::string& dir, const VisitEntry& visit) {
  const DWORD attributes = ::GetFileAttributesW(core::Widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return core::LastWindowsError("lstat " + dir);
  if (isReparsePoint(attributes)) return linkError(dir);
  auto root = openEntry(dir, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (!root) return root.error();
  if (auto err = visit(core::HandleFromFd(root->handle.get()), dir, root->directory)) return err;
  if (!root->directory) return {};
  return walkEntries(dir, visit);
}

Error LockData(const std::string& dir) {
  Descriptor forDirectory, forFile;
  if (auto err = forDirectory.parse(privateAccessRule(true))) return err;
  if (auto err = forFile.parse(privateAccessRule(false))) return err;
  return walkPrivateData(dir, [&](HANDLE entry, const std::string& path, bool directory) {
    // Owner, group and audit entries stay as they are; the protection keeps the parent's
    // entries from flowing in.
    const DWORD code = ::SetSecurityInfo(
        entry, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, directory ? forDirectory.dacl() : forFile.dacl(), nullptr);
    if (code != ERROR_SUCCESS) return core::WindowsError("lock " + path, code);
    return Error();
  });
}

}  // namespace velmor::platform
