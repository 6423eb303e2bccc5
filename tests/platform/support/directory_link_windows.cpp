#include "support/directory_link_windows.h"

#include "core/win32.h"

#include <winioctl.h>

#include <cstring>
#include <vector>

namespace velmor::testing {

namespace {

using core::Error;

// The mount-point form of REPARSE_DATA_BUFFER, which the user-mode headers leave out.
struct MountPointHeader {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
};

// ERROR_INVALID_FUNCTION and ERROR_NOT_SUPPORTED: the file system keeps no reparse points.
bool unsupported(DWORD code) {
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED;
}

Error junction(const std::wstring& link, const std::wstring& target, bool* tryUnix) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return core::LastWindowsError("mkdir link");
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::LastWindowsError("open link");
  const std::wstring substitute = L"\\??\\" + target;
  const WORD substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // The substitute name and an empty print name, each with its terminating zero.
  const WORD pathBytes = substituteBytes + 2 * sizeof(wchar_t);
  std::vector<BYTE> buffer(sizeof(MountPointHeader) + pathBytes, 0);
  MountPointHeader header{IO_REPARSE_TAG_MOUNT_POINT,
                          static_cast<WORD>(sizeof(MountPointHeader) - 8 + pathBytes),
                          0,
                          0,
                          substituteBytes,
                          static_cast<WORD>(substituteBytes + sizeof(wchar_t)),
                          0};
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.data(), substituteBytes);
  DWORD returned = 0;
  const BOOL ok =
      ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (ok) return {};
  ::RemoveDirectoryW(link.c_str());
  *tryUnix = unsupported(code);
  return core::WindowsError("make junction", code);
}

using UnixName = char*(__cdecl*)(const wchar_t*);

// Wine's Unix path of a Windows one; empty when this is not Wine.
std::string unixPath(const std::wstring& path) {
  FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(found));
  if (unixName == nullptr) return {};
  char* name = unixName(path.c_str());
  std::string out = name ? name : "";
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// A Unix program, which Wine starts as what it is; what it reports does not reach us.
Error runUnix(const wchar_t* program, std::wstring line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
    return core::LastWindowsError("start " + core::Narrow(program));
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

std::wstring quoted(const std::string& unix) { return L"\"" + core::Widen(unix) + L"\""; }

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isReparsePoint(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

Error unixLink(const std::wstring& link, const std::wstring& target) {
  const std::string unixLink = unixPath(link), unixTarget = unixPath(target);
  if (unixLink.empty()) return Error::New("no reparse points here, and this is not Wine");
  if (auto err =
          runUnix(L"Z:\\bin\\ln", L"/bin/ln -s " + quoted(unixTarget) + L" " + quoted(unixLink)))
    return err;
  // The link itself is the answer; Wine may report ln ended before it has.
  for (int i = 0; i < 500 && !isReparsePoint(link); ++i) ::Sleep(10);
  if (!isReparsePoint(link)) return Error::New("ln made no link at " + core::Narrow(link));
  return {};
}

std::wstring backslashed(const std::string& path) {
  std::wstring out = core::Widen(path);
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

}  // namespace

DirectoryLinks::~DirectoryLinks() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    // Wine would remove what its Unix link leads to, not the link: rm removes the link itself.
    if (it->unix) {
      runUnix(L"Z:\\bin\\rm", L"/bin/rm -f " + quoted(unixPath(it->path)));
      // Wine may report the Unix program ended before it has: the link must be gone before the
      // tree that holds it is removed.
      for (int i = 0; i < 500 && exists(it->path); ++i) ::Sleep(10);
    } else
      ::RemoveDirectoryW(it->path.c_str());
  }
}

core::Error DirectoryLinks::Make(const std::string& link, const std::string& target) {
  const std::wstring linkPath = backslashed(link), targetPath = backslashed(target);
  bool tryUnix = false;
  auto err = junction(linkPath, targetPath, &tryUnix);
  if (!err) made_.push_back({linkPath, false});
  if (!err || !tryUnix) return err;
  if (auto err = unixLink(linkPath, targetPath)) return err;
  made_.push_back({linkPath, true});
  return {};
}

}  // namespace velmor::testing
