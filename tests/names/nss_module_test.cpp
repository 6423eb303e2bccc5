// The NSS module as glibc calls it, loaded from the build, asking a listener on loopback.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <nss.h>
#include <stdlib.h>

#include <cstring>

#include "names/dns_listener.h"
#include "sample_members.h"

namespace velmor::names {
namespace {

using ByName2 = nss_status (*)(const char*, int, hostent*, char*, size_t, int*, int*);
using ByName4 = nss_status (*)(const char*, gaih_addrtuple**, char*, size_t, int*, int*, int32_t*);
using ByAddr = nss_status (*)(const void*, socklen_t, int, hostent*, char*, size_t, int*, int*);

// Before each test, SetUp builds a zone of two members, opens a listener on an ephemeral loopback
// port, and hands that port to the module through VELMOR_NSS_RESPONDER. It then loads the module
// from the build and looks up its three entry points.
class NssModule : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto self = testing::member("a", "Alpha", "10.204.0.1");
    zone_->set(Zone::Build(
        self, {testing::network("lab", {self, testing::member("b", "PC B", "10.204.0.2")})}));
    auto listener = DnsListener::Open({127, 0, 0, 1}, 0, zone_);
    ASSERT_TRUE(listener) << listener.error().text();
    listener_ = std::move(*listener);
    ::setenv("VELMOR_NSS_RESPONDER", ("127.0.0.1:" + std::to_string(listener_->port())).c_str(), 1);
    // RTLD_NOW resolves all the module's symbols at load, so a missing one fails here rather than
    // on first use; RTLD_LOCAL keeps them out of the global namespace.
    module_ = ::dlopen(VELMOR_BINARY_DIR "/nss/libnss_velmor.so.2", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << ::dlerror();
    byName2_ = reinterpret_cast<ByName2>(::dlsym(module_, "_nss_velmor_gethostbyname2_r"));
    byName4_ = reinterpret_cast<ByName4>(::dlsym(module_, "_nss_velmor_gethostbyname4_r"));
    byAddr_ = reinterpret_cast<ByAddr>(::dlsym(module_, "_nss_velmor_gethostbyaddr_r"));
    ASSERT_TRUE(byName2_ && byName4_ && byAddr_);
  }
  void TearDown() override {
    ::unsetenv("VELMOR_NSS_RESPONDER");
    if (module_) ::dlclose(module_);
  }

  // Shared with the listener, so a later set() on it changes the answers.
  std::shared_ptr<CurrentZone> zone_ = std::make_shared<CurrentZone>();
  std::unique_ptr<DnsListener> listener_;
  void* module_ = nullptr;
  ByName2 byName2_ = nullptr;
  ByName4 byName4_ = nullptr;
  ByAddr byAddr_ = nullptr;
  // Scratch space the module fills with the hostent's names and addresses; 1024 bytes holds these
  // answers.
  char buffer_[1024];
  int errno_ = 0, herrno_ = 0;
};

// The display name "PC B" is asked for as "pc-b". Case and a trailing dot do not matter, and a
// name may carry its network or not. The bare zone name and AF_INET6 give NOTFOUND, while names
// outside the zone, even ones holding "velmor", give UNAVAIL.
TEST_F(NssModule, ByNameTable) {
  const struct {
    std::string name;
    int family;
    nss_status status;
    std::string address;
  } cases[] = {
      {"pc-b.velmor", AF_INET, NSS_STATUS_SUCCESS, "10.204.0.2"},
      {"PC-B.lab.velmor.", AF_INET, NSS_STATUS_SUCCESS, "10.204.0.2"},
      {"alpha.velmor", AF_INET, NSS_STATUS_SUCCESS, "10.204.0.1"},
      {"pc-b.velmor", AF_INET6, NSS_STATUS_NOTFOUND, ""},
      {"nobody.velmor", AF_INET, NSS_STATUS_NOTFOUND, ""},
      {"velmor", AF_INET, NSS_STATUS_NOTFOUND, ""},
      {"example.com", AF_INET, NSS_STATUS_UNAVAIL, ""},
      {"velmor.example.com", AF_INET, NSS_STATUS_UNAVAIL, ""},
      {"notvelmor", AF_INET, NSS_STATUS_UNAVAIL, ""},
  };
  for (const auto& c : cases) {
    hostent host{};
    const nss_status got =
        byName2_(c.name.c_str(), c.family, &host, buffer_, sizeof buffer_, &errno_, &herrno_);
    EXPECT_EQ(got, c.status) << c.name;
    // Exactly one address comes back: the list ends after its first entry.
    if (got == NSS_STATUS_SUCCESS) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, host.h_addr_list[0], text, sizeof text);
      EXPECT_EQ(text, c.address) << c.name;
      EXPECT_EQ(host.h_addr_list[1], nullptr);
    }
  }
}

// The reverse lookups split in three: a known address gets its full name with the network, an
// unknown one in 10.204 is NOTFOUND, and one outside it is UNAVAIL.
TEST_F(NssModule, ByName4AndReverse) {
  gaih_addrtuple* tuple = nullptr;
  int32_t ttl = -1;
  ASSERT_EQ(byName4_("pc-b.velmor", &tuple, buffer_, sizeof buffer_, &errno_, &herrno_, &ttl),
            NSS_STATUS_SUCCESS);
  EXPECT_EQ(tuple->family, AF_INET);
  EXPECT_EQ(std::memcmp(tuple->addr, "\x0a\xcc\x00\x02", 4), 0);

  const std::uint8_t pcb[4] = {10, 204, 0, 2}, unknown[4] = {10, 204, 9, 9},
                     outside[4] = {192, 168, 0, 2};
  hostent host{};
  ASSERT_EQ(byAddr_(pcb, 4, AF_INET, &host, buffer_, sizeof buffer_, &errno_, &herrno_),
            NSS_STATUS_SUCCESS);
  EXPECT_STREQ(host.h_name, "pc-b.lab.velmor");
  EXPECT_EQ(byAddr_(unknown, 4, AF_INET, &host, buffer_, sizeof buffer_, &errno_, &herrno_),
            NSS_STATUS_NOTFOUND);
  EXPECT_EQ(byAddr_(outside, 4, AF_INET, &host, buffer_, sizeof buffer_, &errno_, &herrno_),
            NSS_STATUS_UNAVAIL);
}

// Eight bytes cannot hold the answer; TRYAGAIN with ERANGE in errno is how glibc callers know to
// retry with a larger buffer.
TEST_F(NssModule, SmallBufferAsksForMore) {
  hostent host{};
  char small[8];
  EXPECT_EQ(byName2_("pc-b.velmor", AF_INET, &host, small, sizeof small, &errno_, &herrno_),
            NSS_STATUS_TRYAGAIN);
  EXPECT_EQ(errno_, ERANGE);
}

// With no responder the zone's names end as not found at once, never passed on.
TEST_F(NssModule, NoResponderIsNotFound) {
  // The port is read before the listener closes, so nothing listens on it any more.
  const std::uint16_t port = listener_->port();
  listener_.reset();
  ::setenv("VELMOR_NSS_RESPONDER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  hostent host{};
  EXPECT_EQ(byName2_("pc-b.velmor", AF_INET, &host, buffer_, sizeof buffer_, &errno_, &herrno_),
            NSS_STATUS_NOTFOUND);
}

}  // namespace
}  // namespace velmor::names
