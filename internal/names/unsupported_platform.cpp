// The responder's sockets, its client and the host's resolver on a platform that has no form of
// them yet: every start reports that, and the agent runs on without names.
#include "names/dns_client.h"
#include "names/dns_listener.h"
#include "names/host_resolver.h"

namespace velmor::names {

struct DnsListener::Sockets {};

// Always fails, naming the address and port asked for; the zone is ignored and no listener is
// made.
core::Result<std::unique_ptr<DnsListener>> DnsListener::Open(const core::IPv4Bytes& address,
                                                             std::uint16_t port,
                                                             std::shared_ptr<CurrentZone>) {
  return core::Error::New("listen " + core::IPv4Text(address) + ":" + std::to_string(port) +
                          ": names are not served on this platform yet");
}

DnsListener::DnsListener(core::IPv4Bytes address, std::uint16_t port,
                         std::unique_ptr<Sockets> sockets)
    : address_(address), port_(port), sockets_(std::move(sockets)) {}

DnsListener::~DnsListener() = default;

// Address and port as "address:port", the form Open's error uses.
std::string DnsListener::text() const {
  return core::IPv4Text(address_) + ":" + std::to_string(port_);
}

// Returns no bytes: no query is built on this platform.
std::vector<std::uint8_t> PaddedQuery(std::uint16_t, const std::string&, std::uint16_t) {
  return {};
}

// No responder can be asked here, so every question gets no reply.
std::optional<Reply> AskResponder(const core::IPv4Bytes&, std::uint16_t, const std::string&,
                                  std::uint16_t) {
  return std::nullopt;
}

namespace {

class NoHostResolver final : public HostResolver {
 public:
  core::Error Point(const std::string&, const core::IPv4Bytes&) override {
    return core::Error::New("the host's resolver cannot be pointed at the responder here yet");
  }
  void Undo() override {}
  std::string Describe() const override { return "nothing on this platform yet"; }
};

}  // namespace

// Returns a resolver object rather than none: its Point reports that pointing is unsupported, Undo
// does nothing, and Describe says there is nothing.
std::unique_ptr<HostResolver> OpenHostResolver(const std::string&) {
  return std::make_unique<NoHostResolver>();
}

}  // namespace velmor::names
