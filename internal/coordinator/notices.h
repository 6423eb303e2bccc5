// The notices that the servers of one deployment send each other through the database
// (PostgreSQL NOTIFY on one channel, delivered to every listening server when the sending
// transaction commits), and the task that listens for them.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/wake.h"
#include "secure/hello.h"

namespace velmor::coordinator {

// One notice. Kinds:
//   "online"    Device logged in to Server with Hello (a device on two servers is closed on the
//               one that did not just take it)
//   "offline"   Device left Server
//   "endpoint"  Device on Server was seen at Endpoint by discovery
//   "changed"   a command changed Networks (their members, roles, names) and Devices (the actor
//               and its target, who may have left them)
//   "leaving"   Server stops or starts afresh: none of its devices are online there any more
//   "directory" a new signed directory is in the store
// The database caps a notice at 8000 bytes: a notice names at most the two devices of one
// command and never lists a network's members.
struct Notice {
  std::string Kind;
  std::string Server;
  std::string Device;
  std::optional<secure::Hello> Hello;
  std::string Endpoint;
  std::vector<std::string> Devices;
  std::vector<std::string> Networks;
};

std::string EncodeNotice(const Notice& n);
core::Result<Notice> DecodeNotice(std::string_view text);

// Listens on the notice channel with a connection of its own. on_gap runs first, and again
// after the connection was lost (and notices with it) and is back, so that the owner reads what
// it keeps from the store; then each notice goes to on_notice. Both run on the listening task.
class NoticeListener {
 public:
  using OnNotice = std::function<void(const std::string&)>;
  using OnGap = std::function<void()>;

  // Connects and listens before it returns, so that no notice committed after it is missed.
  static core::Result<std::unique_ptr<NoticeListener>> Start(std::string connection,
                                                             OnNotice on_notice, OnGap on_gap);
  ~NoticeListener();
  NoticeListener(const NoticeListener&) = delete;
  NoticeListener& operator=(const NoticeListener&) = delete;

 private:
  NoticeListener(std::string connection, OnNotice on_notice, OnGap on_gap);
  void run();  // the listening task

  std::string connection_;
  OnNotice on_notice_;
  OnGap on_gap_;
  core::Wake stop_;
  void* conn_ = nullptr;  // PGconn*, the listening task's own after Start
  std::thread task_;
};

}  // namespace velmor::coordinator
