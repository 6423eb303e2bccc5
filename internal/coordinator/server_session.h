// One client connection on the server: the login exchange (frames 20 to 23, each step under a
// deadline) and then the frames of a logged-in device (keepalives, actions, relayed datagrams).
// The session never waits for its client: a read loop worker hands it whatever arrived
// (OnReadable), the ticker task enforces its deadlines (Tick), and any task may Send.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "coordinator/actions.h"
#include "coordinator/addresses.h"
#include "coordinator/hub.h"
#include "coordinator/rate_limit.h"
#include "coordinator/read_loop.h"
#include "core/conn.h"
#include "protocol/frame_reader.h"
#include "protocol/records.h"
#include "protocol/refusal.h"
#include "protocol/wire.h"

namespace velmor::coordinator {

struct SessionSettings {
  std::string deployment_key;
  Limits limits;
  AddressPool pool;
  std::optional<protocol::ServerDirectory> directory;
  core::Clock::duration login_step_timeout = std::chrono::seconds(15);
  core::Clock::duration silent_timeout = std::chrono::seconds(90);
  core::Clock::duration keepalive_interval = std::chrono::seconds(25);
  core::Clock::duration duplicate_grace = std::chrono::seconds(45);
  core::Clock::duration write_timeout = std::chrono::seconds(10);
  std::size_t max_sessions = 20000;
  int actions_per_minute = 60;
};

// The signed directory handed out at login; a new one replaces it while the server runs. Any
// task; its lock is taken alone.
class DirectoryHolder {
 public:
  explicit DirectoryHolder(std::optional<protocol::ServerDirectory> d = {}) : d_(std::move(d)) {}
  std::optional<protocol::ServerDirectory> Get() const {
    std::lock_guard lock(mu_);
    return d_;
  }
  void Set(std::optional<protocol::ServerDirectory> d) {
    std::lock_guard lock(mu_);
    d_ = std::move(d);
  }

 private:
  mutable std::mutex mu_;
  std::optional<protocol::ServerDirectory> d_;
};

// One line for the operator's log (no secrets: IDs, names, addresses, reasons). Any task.
using Logger = std::function<void(const std::string& line)>;

// What every session of one server shares.
struct SessionShared {
  const SessionSettings& settings;
  Store& store;
  Hub& hub;
  const ReceiptSigner& receipts;
  RateLimiter& login_attempts;  // by source address
  std::atomic<std::size_t>& sessions;
  const Logger& log;  // may be empty
  // The directory to hand out; none: the settings' own.
  const DirectoryHolder* directory = nullptr;
};

class ServerSession : public Peer,
                      public Reader,
                      public std::enable_shared_from_this<ServerSession> {
 public:
  // Counts itself among the server's sessions until it ends (OnReadable false, or Unwatched).
  ServerSession(SessionShared shared, std::unique_ptr<core::Conn> conn, std::string source_ip);

  // Handles the whole frames the connection has (up to a fair share at a time). A read loop
  // worker, never two at once.
  Outcome OnReadable(std::span<std::uint8_t> scratch) override;
  void Unwatched() override;
  // Closes a session whose login step or silence outlasted its time, and sends a keepalive to
  // an idle logged-in one. The ticker task.
  void Tick(core::Clock::time_point now);
  bool Ended() const { return stage_ == Stage::ended; }
  int ReadinessFd() { return wire_.conn().ReadinessFd(); }

  const std::string& DeviceID() const override { return device_id_; }
  const secure::Hello& Announcement() const override { return hello_; }
  core::Error Send(std::uint8_t type, core::ByteView payload) override;
  core::Error SendEncoded(core::ByteView frames) override;
  bool HasRoomToWrite(std::size_t bytes) override { return wire_.conn().HasRoomToWrite(bytes); }
  // Writes what waits in the queue, as far as the connection takes it without waiting.
  void FlushWaiting();
  void Close() override;
  double SilentSeconds() const override;

 private:
  enum class Stage { request, signature, serving, ended };

  core::Error onFrame(std::uint8_t type, core::ByteView payload);
  core::Error onRequest(std::uint8_t type, core::ByteView payload);
  core::Error onSignature(std::uint8_t type, core::ByteView payload);
  core::Error onServing(std::uint8_t type, core::ByteView payload);
  core::Error refuse(protocol::Refusal code);
  core::Result<std::string> assignAddress(protocol::AllocationReceipt* receipt);
  core::Error handleAction(core::ByteView payload);
  core::Error reply(const protocol::ActionResult& result);  // frame 27
  core::Error afterSend(core::Error e);                     // closes a session that failed
  core::Error flushLocked();                                // with out_mu_ held
  void announceOnline();
  void end(const core::Error& why);   // once, by the task that saw the session end
  void closeFor(const char* reason);  // Close, with the reason the log shows
  void log(const std::string& line) const;

  SessionShared shared_;
  protocol::Wire wire_;
  protocol::FrameReader frames_;
  RelayBatch relayed_;  // during one OnReadable
  // Frames for the device that found its connection full, in order: nothing sent after login
  // ever waits for a device. Written by the next sender, the device's own turn or the ticker.
  std::mutex out_mu_;   // before the Wire's lock
  core::Bytes outbox_;  // guarded by out_mu_
  std::string source_ip_;
  std::atomic<Stage> stage_{Stage::request};
  std::atomic<const char*> close_reason_{nullptr};  // set by whoever closed it on purpose
  bool refused_ = false;                            // the refusal is logged already
  std::atomic<core::Clock::rep> step_deadline_;     // for the login steps
  protocol::ConnectRequest request_;                // kept from frame 20 until the login ends
  core::Bytes challenge_;
  std::string device_id_;
  secure::Hello hello_;
  std::atomic<core::Clock::rep> last_heard_;
  std::atomic<core::Clock::rep> last_sent_;
  RateLimiter actions_;
};

}  // namespace velmor::coordinator
