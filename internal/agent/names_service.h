// NameService: the agent's part in names on the virtual LAN. It keeps the responder's zone in
// step with the engine's member lists, listens on the loopback responder address from the
// start and on the adapter's address once the engine has one, and points the host's resolver
// at the adapter's listener; the destructor takes all of it back.
//
// refresh runs on the names task only (every kNamesRefresh); it takes the engine lock through
// State() and then, alone, the zone's own lock. It never takes the host lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/net.h"
#include "desktop/client.h"
#include "names/current_zone.h"
#include "names/dns_listener.h"
#include "names/host_resolver.h"

namespace velmor::agent {

using namespace std::chrono_literals;

// How often the zone is rebuilt from the engine's state: renames arrive within this and the
// answers' lifetime.
inline constexpr auto kNamesRefresh = 500ms;

struct NamesOptions {
  std::uint16_t port = names::kDnsPort;
  core::IPv4Bytes loopback = names::kLoopbackResponder;
  std::string busAddress;  // empty: the system bus
};

class NameService {
 public:
  NameService(desktop::Client& engine, NamesOptions options);
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  void refresh();

 private:
  // Opens the adapter's listener and points the host at it, once per address.
  void serveAdapter(const core::IPv4Bytes& address);
  void closeAdapter();
  // What names says on the service's output, one subject at a time: a line is written when it
  // differs from the last one on that subject, so a failure retried every refresh shows once.
  enum class Subject { kLoopback, kAdapter, kHost };
  void report(Subject subject, const std::string& line);

  desktop::Client& engine_;
  const NamesOptions options_;
  const std::shared_ptr<names::CurrentZone> zone_ = std::make_shared<names::CurrentZone>();
  std::unique_ptr<names::HostResolver> resolver_;
  std::unique_ptr<names::DnsListener> loopback_, adapter_;
  std::optional<core::IPv4Bytes> adapterAddress_;  // the engine's address being served
  bool pointed_ = false;                           // the host resolver points at adapter_
  std::map<Subject, std::string> lastReport_;
};

}  // namespace velmor::agent
