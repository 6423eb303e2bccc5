// The controlling terminal on Linux: /dev/tty with termios.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"
#include "velmorctl/terminal.h"

namespace velmor::velmorctl {

namespace {

// Longer than any password this system accepts (proxy passwords stay under 256 bytes, network
// passwords under 129); a longer answer is a mistake, not a password.
constexpr std::size_t kMaxSecretBytes = 4096;
// The size is checked after each chunk is appended, so input over 64 KiB fails as a whole rather
// than being cut short.
constexpr std::size_t kMaxStdinSecretBytes = 64 * 1024;

// The raw bytes these keys send once ICANON and ISIG are off.
constexpr char kCtrlC = 0x03, kCtrlD = 0x04, kBackspace = 0x08, kCtrlU = 0x15, kDelete = 0x7f;

// O_CLOEXEC keeps child processes from inheriting the descriptor. Without a controlling terminal
// the open fails, and that becomes ErrNoTerminal.
core::Result<core::UniqueFd> openTerminal() {
  core::UniqueFd fd(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return ErrNoTerminal();
  return fd;
}

// Loops over partial writes and retries EINTR. Any other error, or a write of zero bytes, stops it
// silently.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One byte, retrying interrupted reads; false at the end or on an error.
bool readByte(int fd, char& c) {
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Puts the terminal in a no-echo, byte-at-a-time mode for as long as it lives.
class QuietTerminal {
 public:
  // If tcgetattr fails, active_ stays false, nothing is changed and nothing is restored. TCSAFLUSH
  // discards input typed before the prompt. VMIN 1 with VTIME 0 makes each read block until a
  // single byte arrives.
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // Signals are read as bytes too, so that Ctrl-C cannot leave the echo switched off.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  // The settings are put back only if they were actually changed.
  ~QuietTerminal() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Drops trailing UTF-8 continuation bytes (10xxxxxx), then the lead byte. For example, "да" (d0 b4
// d0 b0) loses b0 and then d0, leaving "д".
void eraseLastCharacter(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

}  // namespace

// End of input or Ctrl-D on an empty answer cancels; on a non-empty answer either one ends it like
// Enter. A byte beyond 4096 fails the whole answer.
core::Result<std::string> ReadSecret(std::string_view prompt) {
  auto tty = openTerminal();
  if (!tty) return tty.error();
  int fd = tty->get();
  std::string secret;
  core::Error err;
  {
    // The inner block restores the terminal before the final newline is written and before
    // returning.
    QuietTerminal quiet(fd);
    writeAll(fd, std::string(prompt) + ": ");
    for (char c;;) {
      if (!readByte(fd, c)) {
        if (secret.empty()) err = ErrPromptCancelled();
        break;
      }
      if (c == '\r' || c == '\n') break;
      if (c == kCtrlC || (c == kCtrlD && secret.empty())) {
        err = ErrPromptCancelled();
        break;
      }
      if (c == kCtrlD) break;
      if (c == kBackspace || c == kDelete)
        eraseLastCharacter(secret);
      else if (c == kCtrlU)
        secret.clear();
      else if (secret.size() >= kMaxSecretBytes)
        err = core::Error::New("answer too long");
      else
        secret += c;
      if (err) break;
    }
  }
  // Echo was off, so Enter did not move the cursor; this newline does.
  writeAll(fd, "\n");
  if (err) return err;
  return secret;
}

// Only one final "\n" and then one "\r" are removed. For example, "pw\r\n" becomes "pw", but
// "pw\n\n" becomes "pw\n".
core::Result<std::string> ReadSecretFromStdin() {
  std::string secret;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::System("read standard input", errno);
    if (n == 0) break;
    secret.append(buf, static_cast<std::size_t>(n));
    if (secret.size() > kMaxStdinSecretBytes) return core::Error::New("standard input too long");
  }
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  return secret;
}

// On Linux the argv bytes are taken as they are, without argv[0].
std::vector<std::string> CommandLineWords(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

// Linux streams need no replacing, so the guard holds nothing.
struct Utf8ConsoleOutput::Streams {};

Utf8ConsoleOutput::Utf8ConsoleOutput() = default;
Utf8ConsoleOutput::~Utf8ConsoleOutput() = default;

// Reads in the terminal's normal mode, with echo on, until a newline or end of input. Bytes beyond
// 4096 are dropped, and end of input just ends the answer.
core::Result<bool> Confirm(std::string_view question) {
  auto tty = openTerminal();
  if (!tty) return tty.error();
  int fd = tty->get();
  writeAll(fd, std::string(question) + " [y/N] ");
  std::string answer;
  for (char c; readByte(fd, c) && c != '\n';) {
    if (answer.size() < kMaxSecretBytes) answer += c;
  }
  return isYes(answer);
}

}  // namespace velmor::velmorctl
