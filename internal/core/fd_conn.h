// FdConn: a Conn over a connected stream socket (TCP, Unix). Blocking calls wait with poll in
// short slices so that a deadline changed by another thread takes effect promptly; Close wakes
// waiters at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/conn.h"
#include "core/unique_fd.h"
#include "core/wake.h"

namespace velmor::core {

class FdConn : public Conn {
 public:
  // Takes ownership of a connected socket; it is made non-blocking.
  static Result<std::unique_ptr<FdConn>> Adopt(UniqueFd fd);
  ~FdConn() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(ByteView buf) override;
  Error Close() override;
  Error SetReadDeadline(Clock::time_point t) override;
  Error SetWriteDeadline(Clock::time_point t) override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  int ReadinessFd() override { return fd_.get(); }
  bool HasRoomToWrite(std::size_t bytes) override;

  int fd() const { return fd_.get(); }

 private:
  FdConn(UniqueFd fd, Wake wake);
  // Waits until fd is ready for `events`, the deadline passes or the conn is closed.
  Error wait(short events, const std::atomic<Clock::rep>& deadline);

  UniqueFd fd_;
  Wake wake_;  // signalled once by Close
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> read_deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
  // Bytes that may still be written without waiting, as last learnt from the kernel.
  std::atomic<long> room_{0};
  std::string local_, remote_;
};

}  // namespace velmor::core
