// The hub: which devices are online, on which session, with which announcement and observed UDP
// endpoint; it builds and pushes overviews and member lists, relays peer datagrams between
// devices that share a network, and maps discovery tokens to devices. With several servers it
// also knows the devices online on the others (from their notices) and routes datagrams for
// them to the server that holds them.
//
// Lock order: the hub lock is taken alone and never held while a frame is written or the
// cluster is called; sessions are referenced by shared pointer so a send happens outside the
// lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "coordinator/store.h"
#include "core/bytes.h"
#include "core/error.h"
#include "protocol/records.h"
#include "protocol/relay_frames.h"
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

// Raw device IDs compared as bytes; a view into a relayed frame finds them without a copy.
struct BytesLess {
  using is_transparent = void;
  bool operator()(core::ByteView a, core::ByteView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};
using RawIDs = std::set<core::Bytes, BytesLess>;

// What a device's memberships allow: its networks (for pushes) and the raw IDs of every device
// it shares one with (for the relay rule across servers).
struct Standing {
  std::set<std::string> networks;
  RawIDs peers;
};

// The other servers of the deployment, as the hub needs them; nothing when the server runs
// alone. Calls come from any task, never under the hub lock.
class ClusterSink {
 public:
  virtual ~ClusterSink() = default;
  // The networks are the device's, so that a server none of whose devices shares one has
  // nothing to push.
  virtual void Online(const std::string& device_id, const secure::Hello& hello,
                      const std::set<std::string>& networks) = 0;
  virtual void Offline(const std::string& device_id, const std::set<std::string>& networks) = 0;
  virtual void Endpoint(const std::string& device_id, const std::string& endpoint,
                        const std::set<std::string>& networks) = 0;
  // A command changed these networks, and these devices' own views.
  virtual void Changed(const std::set<std::string>& networks,
                       const std::set<std::string>& devices) = 0;
  // The link that carries datagrams to that server, or none while it is down.
  virtual std::shared_ptr<Peer> LinkTo(const std::string& server_id) = 0;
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
  // would grow past protocol::RelayFrames::kFlushBytes; dropped when `to` had no room as its
  // batch began.
  void Add(const std::shared_ptr<Peer>& to, core::ByteView payload);
  // Sends every receiver its frames; a receiver whose write fails is closed by it.
  void Flush();

 private:
  struct Pending {
    std::shared_ptr<Peer> to;
    protocol::RelayFrames frames;
    bool dropping = false;  // the current batch for `to` goes nowhere
  };
  std::vector<Pending> pending_;
};

class Hub {
 public:
  explicit Hub(Store& store) : store_(store) {}

  // Set once before serving (and cleared before stopping) when other servers share the store.
  void SetCluster(ClusterSink* cluster) { cluster_ = cluster; }

  // The standing of a device, read before its login is answered so that Attach, which follows
  // the answer, waits for nothing: a second login of the device finds it attached.
  core::Result<Standing> StandingOf(const std::string& device_id);
  // Makes peer the device's live session; the previous one (if any) is returned so the caller
  // can close it. Discovery token: 32 bytes, given to the device in its login answer.
  std::shared_ptr<Peer> Attach(std::shared_ptr<Peer> peer, const core::Bytes& discovery,
                               Standing standing);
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
  // The device's view changed (networks or roles): refresh its cached standing.
  core::Error Refresh(const std::string& device_id);
  // A command of a device of this server changed these: the other servers are told.
  void Changed(const std::set<std::string>& networks, const std::set<std::string>& devices);
  // Tells the other servers the endpoint discovery saw for a device of this server.
  void PublishEndpoint(const std::string& device_id);

  // What another server said. A device that logs in there is no longer served here: its
  // session is returned for the caller to close.
  std::shared_ptr<Peer> RemoteOnline(const std::string& device_id, const std::string& server_id,
                                     const secure::Hello& hello, const std::string& endpoint,
                                     std::set<std::string> networks);
  // The device's networks when it was known on that server (and is forgotten now), else none.
  std::optional<std::set<std::string>> RemoteOffline(const std::string& device_id,
                                                     const std::string& server_id);
  // The device's networks when its endpoint changed, else none.
  std::optional<std::set<std::string>> RemoteEndpoint(const std::string& device_id,
                                                      const std::string& server_id,
                                                      const std::string& endpoint);
  // A command changed the networks of a device of another server.
  void SetRemoteNetworks(const std::string& device_id, std::set<std::string> networks);
  bool IsRemote(const std::string& device_id) const;
  // Forgets every device of a server that stopped or died; returns their networks.
  std::set<std::string> DropServer(const std::string& server_id);
  // Forgets every device of every other server (before reading them all again).
  void ClearRemote();
  // Member lists of those networks to their members here, for the networks that have some.
  void PushMembersHere(const std::set<std::string>& networks);
  // The devices of this server that a change of these networks and devices touches.
  std::set<std::string> LocalAffected(const std::set<std::string>& networks,
                                      const std::set<std::string>& devices) const;
  std::size_t RemoteCount() const;

  // The device of this server that a datagram arriving over a server link goes to: the sender
  // must share a network with it.
  std::shared_ptr<Peer> LinkRelayTarget(core::ByteView payload) const;

  // The device a frame 29 payload from `from` goes to, or none when it must be dropped: the
  // sender bytes must be from's own ID and the receiver an online device sharing a network.
  std::shared_ptr<Peer> RelayTarget(const Peer& from, core::ByteView payload) const;

  // Held while a change of networks or roles is stored and Refresh runs for the devices it
  // touched: a member list never shows a membership the relay rule does not know yet.
  std::unique_lock<std::shared_mutex> HoldMemberLists() { return std::unique_lock(lists_mu_); }

  // A discovery datagram: "VMR1" and a 32-byte token from source. The ID of the device whose
  // endpoint it changed, none when it changed nothing (the caller then pushes that device's
  // member lists).
  std::optional<std::string> Discovered(core::ByteView datagram, const std::string& source);

  std::string EndpointOf(const std::string& device_id) const;

 private:
  struct Online {
    std::shared_ptr<Peer> peer;
    core::Bytes raw_id;              // the 32 raw bytes of the device ID
    std::set<std::string> networks;  // network IDs, for the relay rule
    core::Bytes discovery;
    RawIDs peers;  // devices sharing a network, for the relay rule across servers
  };
  // A device online on another server.
  struct Remote {
    std::string server;
    core::Bytes raw_id;
    secure::Hello hello;
    std::string endpoint;
    std::set<std::string> networks;
  };

  core::Result<protocol::DeviceInfo> memberInfo(const Member& m) const;
  // The network's members and the member-list frames that show them, as one consistent view.
  core::Error memberFrames(const std::string& network_id, std::vector<Member>* members,
                           std::vector<std::string>* frames);
  core::Result<std::set<std::string>> networksOf(const std::string& device_id);
  void forgetRemoteLocked(std::map<std::string, Remote>::iterator it);  // with mu_ held

  Store& store_;
  std::atomic<ClusterSink*> cluster_{nullptr};
  std::shared_mutex lists_mu_;  // before the store's lock and mu_, never after
  mutable std::shared_mutex mu_;
  std::map<std::string, Online> online_;  // by device ID
  // Looked up by a view into a relayed frame, without copying the ID out.
  std::map<core::Bytes, std::string, BytesLess> by_raw_;  // raw ID -> device ID
  std::map<std::string, Remote> remote_;                  // by device ID
  std::map<core::Bytes, std::string, BytesLess> remote_by_raw_;
  std::map<core::Bytes, std::string> by_token_;   // discovery token -> device ID
  std::map<std::string, std::string> endpoints_;  // device ID -> "ip:port"
};

}  // namespace velmor::coordinator
