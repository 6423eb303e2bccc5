// Configuring the adapter for an assigned address: collisions with the computer's own
// networks, the system tool only on a new address, and a record that changes only after
// everything succeeded.
#include <net/if.h>

#include <gmock/gmock.h>

#include "namespace_fixture.h"
#include "platform/system.h"
#include "tunnel/adapter_steps.h"
#include "tunnel/open_persistent.h"

namespace velmor::tunnel::test {
namespace {

using ::testing::ElementsAre;

class OpenPersistentTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install();
  }

  // Opens like openPersistent does, counting the system tool's runs.
  core::Result<std::unique_ptr<PacketDevice>> open(const std::string& address) {
    auto record = readAdapter(recordPath_);
    EXPECT_TRUE(record.ok());
    return openPersistentAt(
        core::Context(), recordPath_, address, kVirtualPrefixLength, kVirtualSecondByte, *record,
        [this](const std::string& path, const std::vector<std::string>& args) {
          toolRuns_.push_back(args);
          return toolFails_ ? core::Error::New("tool refused") : platform::Run(path, args);
        });
  }

  std::vector<std::vector<std::string>> toolRuns_;
  bool toolFails_ = false;
};

TEST_F(OpenPersistentTest, ConfiguresTheAssignedAddress) {
  auto dev = open("10.204.3.4");
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  auto l = link("velmor0");
  EXPECT_TRUE(l.flags & IFF_UP);
  EXPECT_EQ(l.mtu, 1360u);
  EXPECT_THAT(addressesOf("velmor0"), ElementsAre("10.204.3.4/16"));
  EXPECT_EQ(recordText(), R"({"Interface":"velmor0","LastIP":"10.204.3.4"})");
}

TEST_F(OpenPersistentTest, SystemToolRunsOnlyWhenTheAddressChanges) {
  struct Step {
    const char* address;
    bool toolRuns;
  };
  const Step steps[] = {
      {"10.204.0.1", true}, {"10.204.0.1", false}, {"10.204.0.2", true}, {"10.204.0.2", false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.address);
    toolRuns_.clear();
    auto dev = open(s.address);
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    EXPECT_EQ(!toolRuns_.empty(), s.toolRuns);
    EXPECT_EQ(readAdapter(recordPath_)->LastIP, s.address);
    // The old address is gone; only the assigned one is left.
    EXPECT_THAT(addressesOf("velmor0"), ElementsAre(std::string(s.address) + "/16"));
  }
}

TEST_F(OpenPersistentTest, AddressLostSinceLastTimeIsSetAgain) {
  // After a reboot the recreated interface has no address, while the record still remembers
  // the last one: configuration alone must put it back.
  ASSERT_TRUE(open("10.204.0.5").ok());
  ASSERT_FALSE(ip({"-4", "address", "flush", "dev", "velmor0"}));
  toolRuns_.clear();
  auto dev = open("10.204.0.5");
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_TRUE(toolRuns_.empty());
  EXPECT_THAT(addressesOf("velmor0"), ElementsAre("10.204.0.5/16"));
}

TEST_F(OpenPersistentTest, RefusesAddressesThatOverlapAnotherInterface) {
  struct Case {
    const char* other;
    bool collides;
  };
  const Case cases[] = {{"10.204.3.9/24", true}, {"10.0.0.5/8", true}, {"192.168.7.1/24", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    makeInterface("lan0", "tun", "");
    ASSERT_FALSE(ip({"address", "add", c.other, "dev", "lan0"}));
    const std::string before = recordText();
    toolRuns_.clear();

    auto dev = open("10.204.1.2");
    if (!c.collides) {
      EXPECT_TRUE(dev.ok()) << dev.error().text();
    } else {
      ASSERT_FALSE(dev.ok());
      EXPECT_EQ(dev.error().text(),
                std::string("Подсеть VPN пересекается с существующим адресом ") + c.other);
      EXPECT_FALSE(core::is_readiness(dev.error()));
      EXPECT_EQ(recordText(), before);
      EXPECT_TRUE(toolRuns_.empty());
      EXPECT_FALSE(link("velmor0").flags & IFF_UP);
    }
    dev = core::Error::New("dropped");
    ASSERT_FALSE(ip({"link", "delete", "dev", "lan0"}));
  }
}

TEST_F(OpenPersistentTest, RecordChangesOnlyAfterSuccess) {
  ASSERT_TRUE(open("10.204.0.1").ok());
  const std::string before = recordText();

  // The system tool fails: its error comes back, the device is closed again and the record
  // keeps the old address.
  toolFails_ = true;
  auto dev = open("10.204.0.2");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().text(), "tool refused");
  EXPECT_EQ(recordText(), before);
  EXPECT_FALSE(link("velmor0").flags & IFF_UP);

  // An address outside the virtual subnet never gets that far.
  toolFails_ = false;
  for (const char* bad : {"10.204.7.0", "10.204.7.255", "10.205.0.1", "nonsense"}) {
    dev = open(bad);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().text(), "invalid VPN address") << bad;
    EXPECT_EQ(recordText(), before);
  }
}

TEST_F(OpenPersistentTest, EndedContextChangesNothing) {
  auto ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto record = readAdapter(recordPath_);
  auto dev = openPersistentAt(ctx, recordPath_, "10.204.0.1", kVirtualPrefixLength,
                              kVirtualSecondByte, *record);
  ASSERT_FALSE(dev.ok());
  EXPECT_TRUE(dev.error().is(core::ErrCancelled()));
  EXPECT_EQ(recordText(), R"({"Interface":"velmor0","LastIP":""})");
  EXPECT_FALSE(link("velmor0").flags & IFF_UP);
}

}  // namespace
}  // namespace velmor::tunnel::test
