// ReadLoop: a few worker tasks serve the reading side of every connection. Each connection
// shows readiness on a descriptor (Conn::ReadinessFd); when it polls readable, one worker (never
// two at once for one connection) lets its reader take what is there without waiting, then the
// descriptor is watched again. A reader that stopped early to let others run goes to the back of
// a queue the workers serve between events. Memory and tasks do not grow with the number of
// connections.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "core/wake.h"

namespace velmor::coordinator {

class Reader {
 public:
  enum class Outcome {
    idle,   // took everything: run again when the descriptor polls readable
    more,   // stopped early with more to take: run again after the others
    ended,  // done for good: forget it
  };

  virtual ~Reader() = default;
  // Takes what the connection has without waiting; scratch is the worker's own buffer. A
  // worker task.
  virtual Outcome OnReadable(std::span<std::uint8_t> scratch) = 0;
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

  // Watches fd for reader until OnReadable says ended. The first call comes at once when the
  // descriptor is already readable.
  core::Error Watch(int fd, std::shared_ptr<Reader> reader);
  // Lets every worker finish what it runs, then tells each reader still watched.
  void Stop();

 private:
  struct Watched {
    int fd;
    std::shared_ptr<Reader> reader;
  };
  // Ids 0 and 1 mark the stop and the queue descriptors in the epoll set.
  static constexpr std::uint64_t kStopId = 0, kQueueId = 1;

  ReadLoop() = default;
  void work();                 // a worker task
  std::uint64_t takeQueued();  // the next reader waiting in the queue, or 0
  // After OnReadable: watches again, queues, or forgets; false when the reader is no longer
  // watched.
  bool after(std::uint64_t id, Reader::Outcome outcome);

  core::UniqueFd epoll_;
  core::Wake stop_;   // once signalled, every worker leaves
  core::Wake queue_;  // signalled while queued_ holds readers

  std::mutex mu_;
  bool stopped_ = false;
  std::uint64_t next_id_ = kQueueId + 1;
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::deque<std::uint64_t> queued_;
  std::vector<std::thread> workers_;
};

}  // namespace velmor::coordinator
