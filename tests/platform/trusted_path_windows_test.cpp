#include "platform/trusted_path.h"

#include <gtest/gtest.h>

#include "core/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/directory_link_windows.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// Everyone may do everything, the rule of an entry left open to all.
constexpr const char* kOpenToEveryone = "D:(A;OICI;FA;;;WD)";

struct PlaceCase {
  const char* name;
  // Builds the place under root (a directory of this user's) and returns the path to check.
  std::function<std::string(const std::string& root, testing::DirectoryLinks& links)> make;
  std::string refusal;  // what the error ends with; empty for no error
};

void setAccess(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      core::Widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  std::wstring wide = core::Widen(path);
  EXPECT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
}

std::string file(const std::string& path, const char* sddl = nullptr) {
  fs::create_directories(fs::path(core::Widen(path)).parent_path());
  std::ofstream(path) << "MZ";
  if (sddl) setAccess(path, sddl);
  return path;
}

std::string directory(const std::string& path, const char* sddl = nullptr) {
  fs::create_directories(core::Widen(path));
  if (sddl) setAccess(path, sddl);
  return path;
}

TEST(TrustedPath, OnlyAPlaceNoOtherUserCanChangeIsTrusted) {
  const std::vector<PlaceCase> cases = {
      {"a file of ours", [](auto r, auto&) { return file(r + "/u/setup.exe"); }, ""},
      {"the directory itself", [](auto r, auto&) { return directory(r + "/u"); }, ""},
      {"written with backslashes",
       [](auto r, auto&) {
         file(r + "/u/setup.exe");
         std::string path = r + "/u/setup.exe";
         for (auto& c : path)
           if (c == '/') c = '\\';
         return path;
       },
       ""},
      {"a file others may write",
       [](auto r, auto&) { return file(r + "/u/setup.exe", kOpenToEveryone); },
       "writable by other users"},
      {"its directory others may write",
       [](auto r, auto&) {
         directory(r + "/u", kOpenToEveryone);
         return file(r + "/u/setup.exe");
       },
       "writable by other users"},
      {"a directory further up others may change",
       [](auto r, auto&) {
         directory(r + "/open", kOpenToEveryone);
         directory(r + "/open/u");
         return file(r + "/open/u/setup.exe");
       },
       "writable by other users"},
      {"a linked directory",
       [](auto r, auto& links) {
         file(r + "/real/setup.exe");
         EXPECT_FALSE(links.Make(r + "/u", r + "/real"));
         return r + "/u/setup.exe";
       },
       "a reparse point"},
      {"a relative path", [](auto, auto&) { return std::string("u/setup.exe"); },
       "not an absolute path"},
      {"a path without its drive", [](auto, auto&) { return std::string("/u/setup.exe"); },
       "not an absolute path"},
  };
  for (const auto& c : cases) {
    velmor::testing::TempDir tmp;
    testing::DirectoryLinks links;
    const std::string path = c.make(tmp.path(), links);
    core::Error err = CheckTrustedPath(path);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().ends_with(c.refusal)) << c.name << ": " << err.text();
  }
}

TEST(TrustedPath, AMissingFileIsAnError) {
  velmor::testing::TempDir tmp;
  auto err = CheckTrustedPath(tmp / "missing.exe");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.has_code(ENOENT)) << err.text();
}

}  // namespace
}  // namespace velmor::platform
