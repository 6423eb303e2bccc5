// Opening the Windows adapter as far as it goes without a TAP driver: the record, the address
// check, the adapter that is not there, the system tool's arguments, the pending system errors,
// the IP helper's answers about interfaces that are not the adapter, and the in-memory adapter
// that a hand-written record asks for.
#include "tunnel/open_persistent.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "device_calls.h"
#include "scratch_windows.h"
#include "tunnel/adapter_steps_windows.h"
#include "tunnel/readiness.h"

namespace velmor::tunnel::test {
namespace {

using namespace std::chrono_literals;

// Every failure from a missing or unreadable record begins with this prefix, followed by the
// underlying reason.
constexpr const char* kNotInstalled = "Velmor adapter is not installed; reinstall Velmor: ";
constexpr const char* kGUID = "{8E3B42A1-5C0D-4F6E-9A7B-1C2D3E4F5A6B}";

class OpenPersistentWindowsTest : public ScratchDataTest {
 protected:
  // A record of a real adapter that this computer does not have.
  AdapterRecord absentAdapter() {
    // Setting GUID and Instance is enough for opening to get past the record and go on to look for
    // the adapter.
    AdapterRecord record;
    record.GUID = kGUID;
    record.Instance = "ROOT\\NET\\9999";
    return record;
  }
  // An ASSERT inside a helper returns only from the helper, so a failed save ends this call, not
  // the test.
  void putRecord(const AdapterRecord& record) { ASSERT_FALSE(saveAdapter(recordPath_, record)); }
};

TEST_F(OpenPersistentWindowsTest, MissingOrBrokenRecordMeansNotInstalled) {
  // No record exists yet, so the error carries ENOENT under the not-installed prefix and is not a
  // readiness error.
  auto dev = openPersistent(core::Context(), "10.204.0.1");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().text().rfind(kNotInstalled, 0), 0u) << dev.error().text();
  EXPECT_TRUE(dev.error().has_code(ENOENT)) << dev.error().text();
  EXPECT_FALSE(core::is_readiness(dev.error()));

  // A record missing fields counts as not installed, and so does text that is not valid JSON.
  for (const char* record : {R"({"Interface":"velmor0"})", R"({"GUID":"{x}"})", "[1,2"}) {
    put(record);
    dev = openPersistent(core::Context(), "10.204.0.1");
    ASSERT_FALSE(dev.ok()) << record;
    EXPECT_EQ(dev.error().text().rfind(kNotInstalled, 0), 0u) << dev.error().text();
  }
  // A record naming only an interface fails on its instance, with the exact message below.
  put(R"({"Interface":"velmor0"})");
  EXPECT_EQ(openPersistent(core::Context(), "10.204.0.1").error().text(),
            std::string(kNotInstalled) + "invalid adapter instance");
}

TEST_F(OpenPersistentWindowsTest, AdapterThatIsNotThereIsFileDoesNotExist) {
  putRecord(absentAdapter());
  const std::string before = recordText();
  auto dev = openPersistent(core::Context(), "10.204.0.1");
  ASSERT_FALSE(dev.ok());
  // A record naming an adapter this machine lacks fails with the not-exist error instead of the
  // not-installed one, and the record stays as it was.
  EXPECT_EQ(dev.error().text(), "file does not exist");
  EXPECT_TRUE(dev.error().is(ErrNotExist()));
  EXPECT_FALSE(core::is_readiness(dev.error()));
  EXPECT_EQ(recordText(), before);
}

TEST_F(OpenPersistentWindowsTest, AddressesOutsideTheVirtualSubnetGoNoFurther) {
  putRecord(absentAdapter());
  const std::string before = recordText();
  // Each of these is refused before any adapter lookup, all with the same message.
  for (const char* bad : {"10.204.7.0", "10.204.7.255", "10.205.0.1", "11.204.0.1", "nonsense"}) {
    auto dev = openPersistentAt(core::Context(), recordPath_, bad, kVirtualPrefixLength,
                                kVirtualSecondByte, absentAdapter());
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().text(), "invalid VPN address") << bad;
  }
  // Accepted addresses get as far as looking for the adapter.
  for (const char* good : {"10.204.0.1", "10.204.255.1", "::ffff:10.204.1.2"}) {
    auto dev = openPersistentAt(core::Context(), recordPath_, good, kVirtualPrefixLength,
                                kVirtualSecondByte, absentAdapter());
    ASSERT_FALSE(dev.ok());
    EXPECT_TRUE(dev.error().is(ErrNotExist())) << good << ": " << dev.error().text();
  }
  EXPECT_EQ(recordText(), before);
}

TEST_F(OpenPersistentWindowsTest, EndedContextChangesNothing) {
  putRecord(absentAdapter());
  const std::string before = recordText();
  auto ctx = core::Context().WithCancel();
  ctx.Cancel();
  int toolRuns = 0;
  // The callback counts runs of the tool. A context cancelled in advance must stop opening before
  // the tool runs or the record changes.
  auto dev =
      openPersistentAt(ctx, recordPath_, "10.204.0.1", kVirtualPrefixLength, kVirtualSecondByte,
                       absentAdapter(), [&](const std::string&, const std::vector<std::string>&) {
                         ++toolRuns;
                         return core::Error();
                       });
  ASSERT_FALSE(dev.ok());
  EXPECT_TRUE(dev.error().is(core::ErrCancelled()));
  EXPECT_EQ(toolRuns, 0);
  EXPECT_EQ(recordText(), before);
}

TEST(NetshArguments, MakeTheAddressPersistentOnTheInterfaceIndex) {
  EXPECT_EQ(netshAddressArgs(17, {10, 204, 3, 4}, 16),
            (std::vector<std::string>{"interface", "ipv4", "set", "address", "name=17",
                                      "source=static", "address=10.204.3.4", "mask=255.255.0.0",
                                      "gateway=none", "store=persistent"}));
  // Element 7 of the argument list is the mask.
  EXPECT_EQ(netshAddressArgs(3, {10, 204, 0, 1}, 24)[7], "mask=255.255.255.0");
}

TEST(WindowsStatus, OnlyTheNotThereYetCodesArePending) {
  struct Case {
    unsigned long code;
    bool pending;
  };
  const Case cases[] = {{1168, true}, {2, true},     {21, true},  {3, false},
                        {5, false},   {1232, false}, {87, false}, {5010, false}};
  for (const auto& c : cases) {
    // windowsStatus prefixes the operation name and a colon, then adds a non-empty description.
    // readinessWhenPending turns exactly the pending errors into readiness errors and passes the
    // rest through.
    auto e = windowsStatus("GetIpInterfaceEntry", c.code);
    EXPECT_EQ(isPending(e), c.pending) << c.code << ": " << e.text();
    EXPECT_EQ(e.text().rfind("GetIpInterfaceEntry: ", 0), 0u) << e.text();
    EXPECT_GT(e.text().size(), std::string("GetIpInterfaceEntry: ").size()) << c.code;
    EXPECT_EQ(core::is_readiness(readinessWhenPending(e)), c.pending) << c.code;
  }
  // Besides its text, a status can carry an errno-style code that has_code checks.
  EXPECT_TRUE(windowsStatus("x", 5).has_code(EACCES));
}

// The far end of the in-memory adapter: a loopback UDP socket of the test's own.
struct Computer {
  core::UniqueFd fd = core::OpenSocket(AF_INET, SOCK_DGRAM);
  std::uint16_t port = 0;
  // The address has port 0, so the kernel picks the port and getsockname reports it.
  Computer() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t length = sizeof sa;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length), 0);
    port = ntohs(sa.sin_port);
  }
};

// The temporary Computer closes its socket on return, freeing its port for the adapter to listen
// on.
std::uint16_t freePort() { return Computer().port; }

TEST_F(OpenPersistentWindowsTest, HandWrittenMemoryRecordOpensTheInMemoryAdapter) {
  Computer computer;
  const std::uint16_t listen = freePort();
  AdapterRecord record;
  // A record with only a Memory link opens the in-memory adapter, listening on the first address
  // and sending to the second.
  record.Memory = MemoryLinkRecord{"127.0.0.1:" + std::to_string(listen),
                                   "127.0.0.1:" + std::to_string(computer.port)};
  putRecord(record);
  const std::string before = recordText();

  // The virtual-subnet address check still applies to a memory record.
  EXPECT_EQ(openPersistent(core::Context(), "10.204.7.0").error().text(), "invalid VPN address");
  auto dev = openPersistent(core::Context(), "10.204.0.5");
  ASSERT_TRUE(dev.ok()) << dev.error().text();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listen);
  // Four bytes sent from the peer to the listen port must arrive unchanged as one packet.
  const std::uint8_t echo[] = {0x45, 0, 0, 20};
  ASSERT_EQ(::sendto(computer.fd.get(), echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            4);
  auto read = readWaiting(**dev, core::Context().WithTimeout(5s));
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->front(), (core::Bytes{0x45, 0, 0, 20}));

  // A packet written by the engine must reach the peer as one 4-byte datagram.
  ASSERT_FALSE(writeOne(**dev, {0x45, 1, 2, 3}));
  pollfd fds[1] = {core::PollFd(computer.fd.get(), POLLIN)};
  ASSERT_EQ(::poll(fds, 1, 5000), 1);
  std::uint8_t got[16];
  EXPECT_EQ(::recv(computer.fd.get(), got, sizeof got, 0), 4);
  EXPECT_EQ(core::Bytes(got, got + 4), (core::Bytes{0x45, 1, 2, 3}));

  (*dev)->Close();
  // Nothing of the record changes: no address was made persistent anywhere.
  EXPECT_EQ(recordText(), before);
}

TEST(IPHelper, ListsTheComputersAddressesWithTheirInterfaces) {
  // Every listed address needs a positive interface index, and a loopback address with prefix 8
  // must be among them.
  auto addresses = listAddresses();
  ASSERT_TRUE(addresses.ok()) << addresses.error().text();
  bool loopback = false;
  for (const auto& a : *addresses) {
    EXPECT_GT(a.index, 0);
    if (a.family == AF_INET && a.bytes[0] == 127 && a.bytes[3] == 1) {
      loopback = true;
      EXPECT_EQ(a.prefixLength, 8);
    }
  }
  EXPECT_TRUE(loopback);
}

TEST(IPHelper, AnInterfaceThatIsNotThereYetIsNotReady) {
  // For a GUID no interface has, the lookup fails with a readiness error, not a plain failure.
  auto luid = adapterLUID(kGUID);
  ASSERT_FALSE(luid.ok()) << *luid;
  EXPECT_TRUE(core::is_readiness(luid.error())) << luid.error().text();
}

}  // namespace
}  // namespace velmor::tunnel::test
