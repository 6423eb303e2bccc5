/*
 * Asks an already running instance to bring its main window forward over a Unix-domain stream
 * socket. It connects to the path from mainWindowSocket, sends kShowRequest, then reads until
 * kShownAnswer's length has arrived. It returns true only when exactly that answer came back; a
 * missing or too long path, or a failed socket, connect or send, gives false.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "winui/show_existing.h"

namespace velmor::winui {
namespace {

// Each poll waits up to this long, so the limit is per wait for data, not for the whole answer.
constexpr int kAnswerWaitMs = 2000;

// Reads until the answer is complete, the peer closes or the wait ends.
std::string readAnswer(int fd) {
  std::string got;
  char buf[64];
  // The loop stops once at least as many bytes as the answer holds have arrived. A chunk can carry
  // more, and the extra bytes stay in got for the comparison.
  while (got.size() < kShownAnswer.size()) {
    pollfd p{fd, POLLIN, 0};
    // Zero is a timeout and a negative value a poll error; both end the read with whatever was
    // received.
    if (::poll(&p, 1, kAnswerWaitMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read goes back to poll instead of ending the answer.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

bool ShowExisting() {
  auto path = mainWindowSocket();
  if (!path) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is refused.
  if (path->size() >= sizeof addr.sun_path) return false;
  // The copy includes the NUL; the rest of addr is already zeroed, so passing sizeof addr to
  // connect is fine.
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of SIGPIPE. A
  // short send counts as failure.
  if (::send(fd.get(), kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kShowRequest.size()))
    return false;
  return readAnswer(fd.get()) == kShownAnswer;
}

}  // namespace velmor::winui
