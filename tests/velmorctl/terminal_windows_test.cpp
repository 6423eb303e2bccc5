// The Windows console forms that can run without a console: a secret piped into standard input,
// and the privilege hint for files that are there or not.
#include <gtest/gtest.h>

#include "core/win32.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "velmorctl/privilege.h"
#include "velmorctl/terminal.h"

namespace velmor::velmorctl {
namespace {

// Standard input replaced by a pipe holding text, for as long as it lives.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    HANDLE writer = nullptr;
    if (!::CreatePipe(&reader_, &writer, nullptr, static_cast<DWORD>(text.size() + 1))) return;
    DWORD n = 0;
    ::WriteFile(writer, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(writer);
    ::SetStdHandle(STD_INPUT_HANDLE, reader_);
  }
  ~PipedStdin() {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    if (reader_) ::CloseHandle(reader_);
  }

 private:
  HANDLE saved_;
  HANDLE reader_ = nullptr;
};

struct StdinCase {
  const char* name;
  std::string piped;
  std::string secret;
};

TEST(VelmorctlTerminalWindows, SecretFromStandardInput) {
  const StdinCase cases[] = {
      {"crlf", "s3cret\r\n", "s3cret"},
      {"lf", "s3cret\n", "s3cret"},
      {"none", "s3cret", "s3cret"},
      {"empty", "", ""},
      {"inner line break kept", "a\r\nb\r\n", "a\r\nb"},
      {"utf8 unchanged", "пароль\r\n", "пароль"},
  };
  for (const StdinCase& c : cases) {
    PipedStdin in(c.piped);
    auto secret = ReadSecretFromStdin();
    ASSERT_TRUE(secret) << c.name << ": " << secret.error().text();
    EXPECT_EQ(*secret, c.secret) << c.name;
  }
}

TEST(VelmorctlTerminalWindows, SecretFromStandardInputHasALimit) {
  PipedStdin in(std::string(64 * 1024 + 1, 'x'));
  auto secret = ReadSecretFromStdin();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text(), "standard input too long");
}

TEST(VelmorctlTerminalWindows, NoPrivilegeHintForReadableOrMissingFiles) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmorctl-hint-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "control.json").string();
  EXPECT_FALSE(PrivilegeHint(file)) << "missing";
  std::ofstream(file) << "{}";
  EXPECT_FALSE(PrivilegeHint(file)) << "readable";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::velmorctl
