// The link between two servers of one deployment: TLS 1.3 over TCP, with the listener's
// certificate pinned to the deployment's (every server of a deployment presents the same one)
// and the dialer proven by a MAC, under a key only the deployment's servers hold, over a fresh
// challenge of the listener. A link carries the datagrams that one server relays to devices
// the other serves (frames 29), one way: each server dials every other for what it sends.
//
//   listener → dialer  frame 1: a 32-byte challenge
//   dialer → listener  frame 2: JSON {Server, Proof},
//                      Proof = HMAC-SHA256(key, label ‖ challenge ‖ Server)
//   dialer → listener  frames 29, as agents send them, sender check already done
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "coordinator/hub.h"
#include "coordinator/server_session.h"
#include "core/context.h"
#include "link/tls_acceptor.h"
#include "link/tls_config.h"
#include "protocol/wire.h"

namespace velmor::coordinator {

// What a server needs to take part in links.
struct LinkIdentity {
  std::string server_id;
  core::Bytes key;          // the MAC key, derived from a deployment secret (LinkKey)
  core::Bytes fingerprint;  // SHA-256 of the deployment's certificate
  std::shared_ptr<const link::ServerCertificate> certificate;
};

// The MAC key of the links, derived from the receipt key that only the deployment's servers
// hold (64-byte Ed25519 form).
core::Bytes LinkKey(core::ByteView receipt_key);

// The sending end of a link: a Peer to which relay batches go. Writes never wait: a batch that
// does not fit the connection now is dropped, as for a device.
class LinkOut final : public Peer {
 public:
  static core::Result<std::shared_ptr<LinkOut>> Dial(const core::Context& ctx,
                                                     const LinkIdentity& self,
                                                     const std::string& server_id,
                                                     const std::string& address);

  // The other end closed the link or a write failed. The maintenance task.
  bool Broken();

  const std::string& DeviceID() const override { return server_id_; }
  const secure::Hello& Announcement() const override { return no_hello_; }
  core::Error Send(std::uint8_t type, core::ByteView payload) override;
  core::Error SendEncoded(core::ByteView frames) override;
  bool HasRoomToWrite(std::size_t bytes) override;
  void Close() override;
  double SilentSeconds() const override { return 0; }

 private:
  LinkOut(std::string server_id, std::unique_ptr<protocol::Wire> wire)
      : server_id_(std::move(server_id)), wire_(std::move(wire)) {}
  core::Error failed(core::Error e);

  std::string server_id_;
  secure::Hello no_hello_;
  std::unique_ptr<protocol::Wire> wire_;
  std::atomic<bool> broken_{false};
};

// The receiving ends: accepts links, checks each dialer's proof, and hands the datagrams to
// the devices of this server that share a network with their senders. One task per link (a
// deployment has a few servers).
class LinkListener {
 public:
  static core::Result<std::unique_ptr<LinkListener>> Listen(const LinkIdentity& self,
                                                            const std::string& address, Hub& hub,
                                                            Logger log);
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;
  std::string Address() const { return address_; }

 private:
  LinkListener(const LinkIdentity& self, Hub& hub, Logger log)
      : self_(self), hub_(hub), log_(std::move(log)) {}
  void accepted(std::unique_ptr<core::Conn> conn);  // the acceptor's task
  void serve(core::Conn& conn);                     // a link's task
  core::Error admit(protocol::Wire& wire, std::string* server);

  LinkIdentity self_;
  Hub& hub_;
  Logger log_;
  std::string address_;
  std::unique_ptr<link::TlsAcceptor> acceptor_;

  std::mutex mu_;  // guards the fields below; taken alone
  bool stopping_ = false;
  struct Running {
    std::shared_ptr<core::Conn> conn;
    std::thread task;
  };
  std::list<Running> links_;
};

}  // namespace velmor::coordinator
