// ReadLoop: a few worker tasks serve the reading side of every connection. Each connection
// shows readiness on a descriptor (Conn::ReadinessFd); when it polls readable, one worker (never
// two at once for one connection) lets its reader take what is there without waiting, then the
// descriptor is watched again. Memory and tasks do not grow with the number of connections.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace velmor::coordinator {

class Reader {
 public:
  virtual ~Reader() = default;
  // Takes what the connection has without waiting; scratch is the worker's own buffer. A
  // worker task. False ends the watch.
  virtual bool OnReadable(std::span<std::uint8_t> scratch) = 0;
  // The loop stopped or lost the watch: no call to OnReadable follows. Ends the reader.
  virtual void Unwatched() = 0;
};

class ReadLoop {
 public:
  static constexpr std::size_t kScratchBytes = 64 * 1024;

  static core::Result<std::unique_ptr<ReadLoop>> Start(std::size_t workers);
  ~ReadLoop();
  ReadLoop(const ReadLoop&) = delete;
  ReadLoop& operator=(const ReadLoop&) = delete;

  // Watches fd for reader until OnReadable returns false. The first call comes at once when
  // the descriptor is already readable.
  core::Error Watch(int fd, std::shared_ptr<Reader> reader);
  // Lets every worker finish what it runs, then tells each reader still watched.
  void Stop();

 private:
  struct Watched {
    int fd;
    std::shared_ptr<Reader> reader;
  };

  ReadLoop() = default;
  void work();  // a worker task
  // After OnReadable: watches again (true) or forgets the descriptor.
  bool rearm(std::uint64_t id, bool keep);

  core::UniqueFd epoll_;
  core::UniqueFd stop_;  // eventfd; once readable, every worker leaves

  std::mutex mu_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;  // 0 marks the stop descriptor
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::vector<std::thread> workers_;
};

}  // namespace velmor::coordinator
