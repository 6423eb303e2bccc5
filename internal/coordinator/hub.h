// The hub: which devices are online, on which session, with which announcement and observed UDP
// endpoint; it builds and pushes overviews and member lists, relays peer datagrams between
// devices that share a network, and maps discovery tokens to devices.
//
// Lock order: the hub lock is taken alone and never held while a frame is written; sessions
// are referenced by shared pointer so a send happens outside the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "coordinator/store.h"
#include "core/bytes.h"
#include "core/error.h"
#include "protocol/records.h"
#include "secure/hello.h"

namespace velmor::coordinator {

// What the hub needs of a connected device's session.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual const std::string& DeviceID() const = 0;
  virtual const secure::Hello& Announcement() const = 0;
  // Sends one frame, or queues it behind others when the connection has no room: it never
  // waits for the device. Any task. Failure closes the session.
  virtual core::Error Send(std::uint8_t type, core::ByteView payload) = 0;
  // Sends relayed frames, already encoded, in one write; dropped while frames wait in the queue.
  // Any task. Failure closes the session.
  virtual core::Error SendEncoded(core::ByteView frames) = 0;
  // Whether `bytes` would go out now without waiting.
  virtual bool HasRoomToWrite(std::size_t bytes) = 0;
  virtual void Close() = 0;
  // Seconds since the session last heard from its device.
  virtual double SilentSeconds() const = 0;
};

// Frames relayed while reading one stretch of a sender's stream, gathered per receiver so that
// each receiver gets them in one write: a dozen full-size datagrams then cost one TLS record
// and one system call instead of one each. Relayed datagrams never wait for a receiver: a batch
// whose receiver has no room to write is dropped, as a full router queue drops packets, so a
// receiver that stalls slows neither the sender nor the task reading it. Used by one task at a
// time.
class RelayBatch {
 public:
  // Frames the payload as a frame 29 for `to`, sending what `to` already has first when it
  // would grow past kFlushBytes; dropped when `to` had no room as its batch began.
  void Add(const std::shared_ptr<Peer>& to, core::ByteView payload);
  // Sends every receiver its frames; a receiver whose write fails is closed by it.
  void Flush();

  // Fits one TLS record with its header.
  static constexpr std::size_t kFlushBytes = 16 * 1024;

 private:
  struct Pending {
    std::shared_ptr<Peer> to;
    core::Bytes frames;
    bool dropping = false;  // the current batch for `to` goes nowhere
  };
  std::vector<Pending> pending_;
};

class Hub {
 public:
  explicit Hub(Store& store) : store_(store) {}

  // The networks of a device, read before its login is answered so that Attach, which
  // follows the answer, waits for nothing: a second login of the device finds it attached.
  core::Result<std::set<std::string>> NetworksOf(const std::string& device_id) {
    return networksOf(device_id);
  }
  // Makes peer the device's live session; the previous one (if any) is returned so the caller
  // can close it. Discovery token: 32 bytes, given to the device in its login answer.
  std::shared_ptr<Peer> Attach(std::shared_ptr<Peer> peer, const core::Bytes& discovery,
                               std::set<std::string> networks);
  // Forgets peer if it is still the device's session.
  void Detach(const Peer& peer);
  std::shared_ptr<Peer> Find(const std::string& device_id) const;
  std::size_t OnlineCount() const;

  // Frame 24 to one device (when online).
  core::Error PushOverview(const std::string& device_id);
  // Frame 25 (in as many frames as it takes) to every online member of the network.
  core::Error PushMembers(const std::string& network_id);
  // The member lists of every network of the device, to every online member.
  core::Error PushMembersOf(const std::string& device_id);
  // The device's view changed (networks or roles): refresh its cached network set.
  core::Error Refresh(const std::string& device_id);

  // The device a frame 29 payload from `from` goes to, or none when it must be dropped: the
  // sender bytes must be from's own ID and the receiver an online device sharing a network.
  std::shared_ptr<Peer> RelayTarget(const Peer& from, core::ByteView payload) const;

  // Held while a change of networks or roles is stored and Refresh runs for the devices it
  // touched: a member list never shows a membership the relay rule does not know yet.
  std::unique_lock<std::shared_mutex> HoldMemberLists() { return std::unique_lock(lists_mu_); }

  // A discovery datagram: "VMR1" and a 32-byte token from source. True when it changed the
  // device's endpoint (the caller then pushes its member lists).
  std::optional<std::string> Discovered(core::ByteView datagram, const std::string& source);

  std::string EndpointOf(const std::string& device_id) const;

 private:
  struct Online {
    std::shared_ptr<Peer> peer;
    core::Bytes raw_id;              // the 32 raw bytes of the device ID
    std::set<std::string> networks;  // network IDs, for the relay rule
    core::Bytes discovery;
  };

  core::Result<protocol::DeviceInfo> memberInfo(const Member& m) const;
  // The network's members and the member-list frames that show them, as one consistent view.
  core::Error memberFrames(const std::string& network_id, std::vector<Member>* members,
                           std::vector<std::string>* frames);
  core::Result<std::set<std::string>> networksOf(const std::string& device_id);

  Store& store_;
  std::shared_mutex lists_mu_;  // before the store's lock and mu_, never after
  mutable std::shared_mutex mu_;
  std::map<std::string, Online> online_;  // by device ID
  // Looked up by a view into a relayed frame, without copying the ID out.
  struct BytesLess {
    using is_transparent = void;
    bool operator()(core::ByteView a, core::ByteView b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::map<core::Bytes, std::string, BytesLess> by_raw_;  // raw ID -> device ID
  std::map<core::Bytes, std::string> by_token_;           // discovery token -> device ID
  std::map<std::string, std::string> endpoints_;          // device ID -> "ip:port"
};

}  // namespace velmor::coordinator
