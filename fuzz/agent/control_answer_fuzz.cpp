// The control client's reading of an answer: any bytes the listener on the endpoint's port sends
// back, through the HTTP reader and the response decoding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "agent/control_records.h"
#include "agent/remote.h"
#include "agent/remote_http.h"
#include "core/fd_conn.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  velmor::core::UniqueFd reader(fds[0]), writer(fds[1]);
  // The inputs stay far below a socket buffer, so the whole answer is written up front.
  int buffer = 1 << 20;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(writer.get(), data + done, size - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  writer.reset();
  auto conn = velmor::core::FdConn::Adopt(std::move(reader));
  if (!conn) return 0;
  auto answer = velmor::agent::ReadAnswer(**conn, 64 * 1024);
  if (!answer || answer->status != 200) return 0;
  velmor::agent::Response decoded;
  (void)velmor::core::json::DecodeFirst(answer->body, decoded, 64 * 1024);
  return 0;
}
