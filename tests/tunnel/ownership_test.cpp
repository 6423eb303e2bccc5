// Only the interface the installer created and marked is ever taken: anything else with the
// recorded name is refused and left exactly as it was.
#include <net/if.h>

#include "core/file.h"
#include "namespace_fixture.h"
#include "tunnel/adapter_steps.h"
#include "tunnel/open_persistent.h"

namespace velmor::tunnel::test {
namespace {

// Adds nothing to NamespaceTest; the tests use its helpers (makeInterface, writeRecord,
// recordText, link, ip) directly.
class OwnershipTest : public NamespaceTest {};

// Each case builds velmor0, or nothing, and records it as the adapter. openPersistent must refuse
// it and change neither the record nor the interface. The link is deleted at the end of each case,
// so the next case starts without it.
TEST_F(OwnershipTest, RefusesInterfacesThatAreNotOurs) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: no interface at all
    const char* alias;
    const char* want;
  };
  // Only a tun interface whose alias equals kMarker may be taken. No alias, any other alias, or
  // tap mode with the right alias all give the same mismatch text.
  const Case cases[] = {
      {"missing", nullptr, "", "file does not exist"},
      {"tun without marker", "tun", "", "adapter ownership mismatch"},
      {"tun with another marker", "tun", "Velmor persistent VPN adapter v2",
       "adapter ownership mismatch"},
      {"tun with marker prefix", "tun", "Velmor persistent VPN adapter v1 ",
       "adapter ownership mismatch"},
      {"tap with the marker", "tap", kMarker, "adapter ownership mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "velmor0";
    if (c.mode) makeInterface(name, c.mode, c.alias);
    writeRecord(AdapterRecord{name, ""});
    const std::string before = recordText();

    auto dev = openPersistent(core::Context(), "10.204.0.1");
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().text(), c.want);
    // Refusals are final, not readiness errors, so a waitForReady loop would stop at once instead
    // of retrying.
    EXPECT_FALSE(core::is_readiness(dev.error()));
    EXPECT_EQ(recordText(), before);
    // With no interface, the error must also match ErrNotExist, and there is no link to inspect or
    // delete.
    if (!c.mode) {
      EXPECT_TRUE(dev.error().is(ErrNotExist()));
      continue;
    }
    // Untouched: still down and without any address.
    EXPECT_FALSE(link(name).flags & IFF_UP);
    EXPECT_TRUE(addressesOf(name).empty());
    ASSERT_FALSE(ip({"link", "delete", "dev", name}));
  }
}

// A marked interface with no record at all, then with records that name no usable interface or
// fail to parse, must each read as not installed.
TEST_F(OwnershipTest, MissingOrBrokenRecordMeansNotInstalled) {
  const std::string kPrefix = "Velmor adapter is not installed; reinstall Velmor: ";
  makeInterface("velmor0", "tun", kMarker);

  auto dev = openPersistent(core::Context(), "10.204.0.1");
  ASSERT_FALSE(dev.ok());
  // rfind from position 0 can only match at the start, so this is a starts-with check; the missing
  // record also carries ENOENT as its code.
  EXPECT_EQ(dev.error().text().rfind(kPrefix, 0), 0u) << dev.error().text();
  EXPECT_TRUE(dev.error().has_code(ENOENT));

  struct Case {
    const char* record;
    const char* cause;  // nullptr: any decode error
  };
  const Case cases[] = {
      {R"({"Interface":"velmor/0"})", "invalid adapter instance"},
      {R"({"Interface":""})", "invalid adapter instance"},
      {R"({"LastIP":"10.204.0.1"})", "invalid adapter instance"},
      {R"([1,2)", nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(core::WriteFileAtomic(recordPath_, core::as_bytes(c.record), 0600, "t-"));
    dev = openPersistent(core::Context(), "10.204.0.1");
    ASSERT_FALSE(dev.ok()) << c.record;
    const auto& text = dev.error().text();
    EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
    // Parse failures are checked only for the prefix, because their wording comes from the
    // decoder.
    if (c.cause) {
      EXPECT_EQ(text, kPrefix + c.cause);
    }
  }
}

}  // namespace
}  // namespace velmor::tunnel::test
