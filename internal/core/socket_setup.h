// Sockets as this program opens and tunes them, where the BSD socket API leaves the details to
// each system: every socket is non-blocking and not inherited by programs we start, and a
// service may raise its buffers beyond the system's ceiling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/unique_fd.h"

namespace velmor::core {

// A new non-blocking socket (arguments as socket() takes them); invalid, with errno set, when
// the system refuses.
UniqueFd OpenSocket(int family, int type, int protocol = 0);
// The next connection of a listening socket, non-blocking; -1 with errno set as accept() does.
int AcceptSocket(int listener);
// Sends from a stream socket as send() does (the count, or -1 with errno set), except that a
// peer that has gone is an error and never a signal that would end the process.
long SendStream(int fd, const std::uint8_t* data, std::size_t size);
// Makes a socket someone else opened non-blocking.
Error SetNonBlocking(int fd);
// Bytes written to a stream socket that the peer has not acknowledged yet; nullopt where the
// system does not tell.
std::optional<int> UnsentBytes(int fd);

// Socket buffer sizes. The forcing form goes past the system's ceiling where the process may (a
// service run as root); elsewhere the plain form takes what the ceiling allows.
Error SetSendBuffer(int fd, int bytes);
Error SetReceiveBuffer(int fd, int bytes);

// Lets a listener bind its port again at once after a restart, while connections of the last
// run still linger, and keeps any other socket from binding that port while it listens: Linux
// gives both with SO_REUSEADDR; Windows, whose SO_REUSEADDR would let another socket take the
// port over, with SO_EXCLUSIVEADDRUSE.
void SetListenerAddressRules(int fd);
// Keep-alive probes on a TCP socket after `every` of silence and then every `every` again. Best
// effort: a connection works without them.
void SetKeepAlive(int fd, std::chrono::seconds every);

}  // namespace velmor::core
