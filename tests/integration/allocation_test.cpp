// The stored allocation receipt is read at every login through an 8192-byte limit: a file over
// the limit or one that does not decode stops the engine with the error in its status, while a
// file of exactly the limit is read.
#include <filesystem>

#include "core/file.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

constexpr std::size_t kAllocationLimit = 8192;
constexpr std::string_view kInvalid = "Ошибка: invalid saved device allocation";

// A well-formed record of exactly size bytes, whose namespace matches nothing, so that reading
// it succeeds and nothing is presented.
std::string paddedRecord(std::size_t size) {
  const std::string head = R"({"Namespace":")", end = R"("})";
  return head + std::string(size - head.size() - end.size(), 'f') + end;
}

struct AllocationCase {
  std::string name;
  std::string content;
  bool loggedInBefore;  // damage the file of a computer that has logged in already
  bool refused;         // else the agent logs in
};

void PrintTo(const AllocationCase& c, std::ostream* os) {
  *os << c.content.size() << " bytes" << (c.loggedInBefore ? ", after a login" : "");
}

class VirtualLanAllocation : public VirtualLanTest,
                             public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(VirtualLanAllocation, FileDecidesTheLogin) {
  const auto& c = GetParam();
  auto node = lan_->addAgent("alpha");
  ASSERT_TRUE(succeeded(node));
  AgentNode& a = **node;
  if (c.loggedInBefore) {
    ASSERT_TRUE(succeeded(a.start()));
    ASSERT_TRUE(succeeded(a.waitOnline()));
    ASSERT_TRUE(std::filesystem::exists(a.allocationFile())) << "no receipt stored at login";
    ASSERT_TRUE(succeeded(a.stop()));
  }
  ASSERT_TRUE(succeeded(
      core::WriteFileAtomic(a.allocationFile(), core::as_bytes(c.content), 0600, ".alloc-")));
  ASSERT_TRUE(succeeded(a.start()));
  if (c.refused) {
    // Fatal: with one server to try, the engine stops instead of retrying.
    auto s = a.waitState(
        [](const desktop::State& s) { return !s.Busy && s.Status.starts_with("Ошибка: "); },
        "stopped with an error");
    ASSERT_TRUE(succeeded(s));
    EXPECT_EQ(s->Status, kInvalid);
    EXPECT_FALSE(s->Connected);
  } else {
    EXPECT_TRUE(succeeded(a.waitOnline()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, VirtualLanAllocation,
    ::testing::Values(
        AllocationCase{"OneByteOverTheLimit", paddedRecord(kAllocationLimit + 1), true, true},
        AllocationCase{"OverTheLimitBeforeAnyLogin", paddedRecord(kAllocationLimit + 1), false,
                       true},
        AllocationCase{"CutShort", R"({"Namespace":"ab)", true, true},
        AllocationCase{"ReceiptOfTheWrongType", R"({"Receipt":"not a record"})", false, true},
        AllocationCase{"ExactlyTheLimit", paddedRecord(kAllocationLimit), true, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::integration
