// The console on Windows: CONIN$ and CONOUT$, read and written as UTF-16, with the console's
// echo switched off while a secret is typed.
#include "core/win32.h"

#include <shellapi.h>

#include <iostream>
#include <memory>
#include <streambuf>

#include "core/unique_fd.h"
#include "velmorctl/terminal.h"

namespace velmor::velmorctl {

namespace {

// Longer than any password this system accepts (proxy passwords stay under 256 bytes, network
// passwords under 129); a longer answer is a mistake, not a password.
constexpr std::size_t kMaxSecretBytes = 4096;
constexpr std::size_t kMaxStdinSecretBytes = 64 * 1024;

constexpr wchar_t kCtrlC = 0x03, kCtrlD = 0x04, kBackspace = 0x08, kCtrlU = 0x15, kCtrlZ = 0x1a,
                  kDelete = 0x7f;

// The console of this process, even while standard input and output are redirected.
struct Console {
  core::UniqueFd in, out;
};

core::Result<Console> openConsole() {
  auto open = [](const wchar_t* name) {
    return core::UniqueFd(core::FdFromHandle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                                           FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                           nullptr, OPEN_EXISTING, 0, nullptr)));
  };
  Console c{open(L"CONIN$"), open(L"CONOUT$")};
  DWORD mode = 0;
  if (!c.in.valid() || !c.out.valid() || !::GetConsoleMode(core::HandleFromFd(c.in.get()), &mode))
    return ErrNoTerminal();
  return c;
}

void writeAll(const Console& c, std::string_view text) {
  std::wstring wide = core::Widen(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteConsoleW(core::HandleFromFd(c.out.get()), rest.data(),
                         static_cast<DWORD>(rest.size()), &n, nullptr) ||
        n == 0)
      return;
    rest.remove_prefix(n);
  }
}

// One UTF-16 unit; false at the end or on an error.
bool readUnit(const Console& c, wchar_t& unit) {
  DWORD n = 0;
  return ::ReadConsoleW(core::HandleFromFd(c.in.get()), &unit, 1, &n, nullptr) && n == 1;
}

// Puts the console input in a no-echo, key-at-a-time mode for as long as it lives.
class QuietConsole {
 public:
  explicit QuietConsole(const Console& c) : in_(core::HandleFromFd(c.in.get())) {
    if (!::GetConsoleMode(in_, &saved_)) return;
    // Ctrl-C is read as a key too, so that it cannot leave the echo switched off.
    const DWORD quiet = saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT |
                                                     ENABLE_PROCESSED_INPUT);
    active_ = ::SetConsoleMode(in_, quiet);
  }
  ~QuietConsole() {
    if (active_) ::SetConsoleMode(in_, saved_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  HANDLE in_;
  DWORD saved_ = 0;
  bool active_ = false;
};

void eraseLastCharacter(std::wstring& s) {
  if (s.size() >= 2 && IS_LOW_SURROGATE(s.back()) && IS_HIGH_SURROGATE(s[s.size() - 2]))
    s.pop_back();
  if (!s.empty()) s.pop_back();
}

// Bytes of a UTF-16 text once it is UTF-8, without building the text.
std::size_t utf8Size(std::wstring_view s) {
  return static_cast<std::size_t>(::WideCharToMultiByte(
      CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr));
}

// Length of the longest start of text that ends on a whole UTF-8 sequence: a sequence cut by
// the end of the buffer waits for the rest.
std::size_t wholeSequences(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

// A stream buffer that writes UTF-8 text to a console as UTF-16.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE console) : console_(console) { setp(buf_, buf_ + sizeof buf_); }
  ~ConsoleBuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (pptr() == epptr()) return traits_type::eof();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int sync() override {
    const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    const std::size_t whole = wholeSequences(pending);
    const bool ok = write(pending.substr(0, whole));
    const std::string tail(pending.substr(whole));
    setp(buf_, buf_ + sizeof buf_);
    tail.copy(buf_, tail.size());
    pbump(static_cast<int>(tail.size()));
    return ok ? 0 : -1;
  }

 private:
  bool write(std::string_view utf8) const {
    const std::wstring wide = core::Widen(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!::WriteConsoleW(console_, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) ||
          n == 0)
        break;
      rest.remove_prefix(n);
    }
    if (rest.empty()) return true;
    if (rest.size() != wide.size()) return false;
    // A console that takes no console writes (Wine's without a terminal): the bytes as they are.
    DWORD n = 0;
    return ::WriteFile(console_, utf8.data(), static_cast<DWORD>(utf8.size()), &n, nullptr) &&
           n == utf8.size();
  }

  HANDLE console_;
  char buf_[4096];
};

}  // namespace

core::Result<std::string> ReadSecret(std::string_view prompt) {
  auto console = openConsole();
  if (!console) return console.error();
  std::wstring secret;
  core::Error err;
  {
    QuietConsole quiet(*console);
    writeAll(*console, std::string(prompt) + ": ");
    for (wchar_t c;;) {
      if (!readUnit(*console, c)) {
        if (secret.empty()) err = ErrPromptCancelled();
        break;
      }
      if (c == L'\r' || c == L'\n') break;
      if (c == kCtrlC || ((c == kCtrlD || c == kCtrlZ) && secret.empty())) {
        err = ErrPromptCancelled();
        break;
      }
      if (c == kCtrlD || c == kCtrlZ) break;
      if (c == kBackspace || c == kDelete)
        eraseLastCharacter(secret);
      else if (c == kCtrlU)
        secret.clear();
      else if (utf8Size(secret) >= kMaxSecretBytes)
        err = core::Error::New("answer too long");
      else
        secret += c;
      if (err) break;
    }
  }
  writeAll(*console, "\n");
  if (err) return err;
  return core::Narrow(secret);
}

core::Result<std::string> ReadSecretFromStdin() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string secret;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in, buf, sizeof buf, &n, nullptr)) {
      // A pipe whose writer has closed ends the input; anything else is a failure.
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return core::LastWindowsError("read standard input");
    }
    if (n == 0) break;
    secret.append(buf, n);
    if (secret.size() > kMaxStdinSecretBytes) return core::Error::New("standard input too long");
  }
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  return secret;
}

std::vector<std::string> CommandLineWords(int, char**) {
  int n = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!words) return {};
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(core::Narrow(words[i]));
  ::LocalFree(words);
  return out;
}

struct Utf8ConsoleOutput::Streams {
  // One stream that is a console, written through buf until the saved buffer is put back.
  struct Replaced {
    std::ostream* stream = nullptr;
    std::unique_ptr<ConsoleBuf> buf;
    std::streambuf* saved = nullptr;
  };
  Replaced out, err;

  static Replaced replace(std::ostream& stream, DWORD which) {
    Replaced r;
    const HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return r;
    stream.flush();
    r.stream = &stream;
    r.buf = std::make_unique<ConsoleBuf>(h);
    r.saved = stream.rdbuf(r.buf.get());
    return r;
  }
  static void restore(Replaced& r) {
    if (!r.stream) return;
    r.stream->flush();
    r.stream->rdbuf(r.saved);
  }
};

Utf8ConsoleOutput::Utf8ConsoleOutput()
    : streams_(std::make_unique<Streams>(Streams{Streams::replace(std::cout, STD_OUTPUT_HANDLE),
                                                 Streams::replace(std::cerr, STD_ERROR_HANDLE)})) {}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
  Streams::restore(streams_->out);
  Streams::restore(streams_->err);
}

core::Result<bool> Confirm(std::string_view question) {
  auto console = openConsole();
  if (!console) return console.error();
  writeAll(*console, std::string(question) + " [y/N] ");
  std::wstring answer;
  for (wchar_t c; readUnit(*console, c) && c != L'\n';) {
    if (c != L'\r' && answer.size() < kMaxSecretBytes) answer += c;
  }
  return isYes(core::Narrow(answer));
}

}  // namespace velmor::velmorctl
