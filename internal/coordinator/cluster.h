// One server among several of a deployment over one PostgreSQL store. It keeps the server's
// place in the store (its row and heartbeat, which device it serves), tells the others what
// changed here and applies what they tell (notices through the database), forgets the devices
// of a server that died, and keeps a link to every live server for relayed datagrams.
//
// Tasks: the notice listener (applies notices, one at a time), the maintenance task (heartbeat,
// dead servers, links; every two seconds), the link listener's. Lock order: the hub never calls
// in under its lock; links_mu_ is taken alone.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "coordinator/hub.h"
#include "coordinator/notices.h"
#include "coordinator/server_link.h"
#include "coordinator/server_session.h"
#include "coordinator/store.h"

namespace velmor::coordinator {

struct ClusterSettings {
  LinkIdentity identity;     // server_id names this server
  std::string address;       // host:port that agents dial
  std::string link_listen;   // where this server's link listens
  std::string link_address;  // host:port that the other servers dial
  std::string connection;    // PostgreSQL connection settings, for the notice listener
  core::Clock::duration heartbeat = std::chrono::seconds(2);
  // A server silent this long is taken as dead: its devices are offline until they log in
  // elsewhere (agents come back within their first backoff of two seconds).
  std::int64_t dead_after_seconds = 10;
  Logger log;
};

class Cluster final : public ClusterSink {
 public:
  // Registers the server (forgetting what a previous run of it left), starts listening, links
  // and maintenance, and joins the hub.
  static core::Result<std::unique_ptr<Cluster>> Join(ClusterSettings settings, Store& store,
                                                     Hub& hub, DirectoryHolder& directory);
  ~Cluster() override;
  // Before the server's sessions end: the others forget its devices at once, and its sessions
  // ending one by one tells nobody.
  void Leave();

  const std::string& LinkAddress() const { return link_bound_; }

  void Online(const std::string& device_id, const secure::Hello& hello,
              const std::set<std::string>& networks) override;
  void Offline(const std::string& device_id, const std::set<std::string>& networks) override;
  void Endpoint(const std::string& device_id, const std::string& endpoint,
                const std::set<std::string>& networks) override;
  void Changed(const std::set<std::string>& networks,
               const std::set<std::string>& devices) override;
  std::shared_ptr<Peer> LinkTo(const std::string& server_id) override;

 private:
  Cluster(ClusterSettings settings, Store& store, Hub& hub, DirectoryHolder& directory)
      : settings_(std::move(settings)), store_(store), hub_(hub), directory_(directory) {}
  const std::string& self() const { return settings_.identity.server_id; }
  core::Error registerSelf();
  void publish(const Notice& n, const std::function<core::Error(Store::Tx&)>& change = {});
  void log(const std::string& line) const;

  void onNotice(const std::string& text);  // the listener task
  void reload();                           // the listener task, before any notice
  void loadDirectory();
  void maintain();  // the maintenance task
  void beat();
  void reconcileLinks(const std::vector<ServerRecord>& alive);

  ClusterSettings settings_;
  Store& store_;
  Hub& hub_;
  DirectoryHolder& directory_;
  std::string link_bound_;
  std::unique_ptr<LinkListener> links_in_;
  std::unique_ptr<NoticeListener> listener_;

  std::mutex mu_;  // guards stopping_ and left_; the maintenance task waits on wake_
  std::condition_variable wake_;
  bool stopping_ = false;
  bool left_ = false;
  std::thread maintenance_;
  std::set<std::string> dead_;  // servers taken as dead; the maintenance task's own

  std::mutex links_mu_;  // guards links_; taken alone
  std::map<std::string, std::shared_ptr<LinkOut>> links_;
};

}  // namespace velmor::coordinator
