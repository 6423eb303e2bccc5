#include <net/if.h>
#include <systemd/sd-bus.h>

#include "core/socket_api.h"
#include "names/host_resolver.h"
#include "names/label.h"

namespace velmor::names {
namespace {

constexpr const char* kResolvedService = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";
constexpr std::uint64_t kCallTimeoutUs = 3'000'000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// The error of a failed call, as resolved or the bus named it.
core::Error callError(const std::string& what, int rc, const sd_bus_error& error) {
  if (error.message) return core::Error::New(what + ": " + error.message);
  return core::Error::System(what, -rc);
}

// Calls one method of resolved's manager; types and arguments as sd_bus_call_method takes them.
template <class... Args>
core::Error callManager(sd_bus* bus, const char* method, const char* types, Args... args) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int rc = sd_bus_call_method(bus, kResolvedService, kResolvedPath, kResolvedManager, method,
                                    &error, nullptr, types, args...);
  core::Error err =
      rc < 0 ? callError(std::string("resolved ") + method, rc, error) : core::Error();
  sd_bus_error_free(&error);
  return err;
}

class ResolvedLink final : public HostResolver {
 public:
  explicit ResolvedLink(Bus bus) : bus_(std::move(bus)) {}
  ~ResolvedLink() override { Undo(); }

  core::Error Point(const std::string& interfaceName, const core::IPv4Bytes& address) override {
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) return core::Error::System("interface " + interfaceName, errno);
    if (ifindex_ != 0 && ifindex_ != static_cast<int>(index)) Undo();
    ifindex_ = static_cast<int>(index);
    interface_ = interfaceName;
    if (auto err = callManager(bus_.get(), "SetLinkDNS", "ia(iay)", ifindex_, 1, AF_INET, 4,
                               address[0], address[1], address[2], address[3]))
      return err;
    const std::string zone(kZone), reverse(kReverseZone);
    if (auto err = callManager(bus_.get(), "SetLinkDomains", "ia(sb)", ifindex_, 2, zone.c_str(), 1,
                               reverse.c_str(), 1))
      return err;
    // Other names must never come to the adapter, also where the link would otherwise take
    // them. The DNSSEC and DNS-over-TLS settings of the host would make resolved refuse an
    // unsigned zone or knock on port 853; they change for this link only. Resolved too old
    // for these calls still routes by the domains above.
    (void)callManager(bus_.get(), "SetLinkDefaultRoute", "ib", ifindex_, 0);
    (void)callManager(bus_.get(), "SetLinkDNSSEC", "is", ifindex_, "no");
    (void)callManager(bus_.get(), "SetLinkDNSOverTLS", "is", ifindex_, "no");
    return {};
  }

  void Undo() override {
    if (ifindex_ == 0) return;
    (void)callManager(bus_.get(), "RevertLink", "i", ifindex_);
    ifindex_ = 0;
  }

  std::string Describe() const override {
    return "systemd-resolved" + (interface_.empty() ? std::string() : " on " + interface_);
  }

 private:
  Bus bus_;
  int ifindex_ = 0;  // the link pointed at, 0 for none
  std::string interface_;
};

class NssModule final : public HostResolver {
 public:
  core::Error Point(const std::string&, const core::IPv4Bytes&) override { return {}; }
  void Undo() override {}
  std::string Describe() const override {
    return "the NSS module through " + core::IPv4Text(kLoopbackResponder);
  }
};

Bus openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0) return nullptr;
  } else {
    if (sd_bus_new(&bus) < 0) return nullptr;
    Bus owned(bus);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
      return nullptr;
    bus = owned.release();
  }
  // A resolved that hangs must not hold up the agent's start or its stop for the bus's default
  // 25 s: the names are best effort, the VPN is not.
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  return Bus(bus);
}

// Whether resolved holds its name on the bus now.
bool resolvedRuns(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                    kResolvedService);
  int owned = 0;
  if (rc >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return rc >= 0 && owned;
}

}  // namespace

std::unique_ptr<HostResolver> OpenHostResolver(const std::string& busAddress) {
  if (Bus bus = openBus(busAddress); bus && resolvedRuns(bus.get()))
    return std::make_unique<ResolvedLink>(std::move(bus));
  return std::make_unique<NssModule>();
}

}  // namespace velmor::names
