// adapter.json of the Windows form: the adapter by interface GUID and device instance ID, or by
// hand the in-memory adapter instead, never both.
#include "tunnel/adapter_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "scratch_windows.h"

namespace velmor::tunnel::test {
namespace {

constexpr const char* kGUID = "{8E3B42A1-5C0D-4F6E-9A7B-1C2D3E4F5A6B}";

// Each test stages a record with put and reads it with readAdapter at recordPath_; recordText and
// root_ also come from this fixture.
class AdapterRecordWindowsTest : public ScratchDataTest {};

// The keys differ in case from the fields ("guid", "INSTANCE") and still match. The unknown key
// "Other" is ignored rather than refused, and the lower-case GUID is kept as written.
TEST_F(AdapterRecordWindowsTest, ReadsTheInstallersRecord) {
  put(R"({"guid":"{8e3b42a1-5c0d-4f6e-9a7b-1c2d3e4f5a6b}","INSTANCE":"ROOT\\NET\\0000",)"
      R"("LastIP":"10.204.1.2","Other":1})");
  auto r = readAdapter(recordPath_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->GUID, "{8e3b42a1-5c0d-4f6e-9a7b-1c2d3e4f5a6b}");
  EXPECT_EQ(r->Instance, "ROOT\\NET\\0000");
  EXPECT_EQ(r->LastIP, "10.204.1.2");
  // Memory stays empty when the record names a real adapter, since one record never holds both
  // kinds.
  EXPECT_FALSE(r->Memory);
}

TEST_F(AdapterRecordWindowsTest, RefusesRecordsOfNoOrOfBothKinds) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", "invalid adapter instance"},
      {R"({"Interface":"velmor0"})", "invalid adapter instance"},
      {R"({"GUID":"8E3B42A1-5C0D-4F6E-9A7B-1C2D3E4F5A6B","Instance":"ROOT\\NET\\0000"})",
       "invalid adapter instance"},
      {R"({"GUID":"{8E3B42A1-5C0D-4F6E-9A7B-1C2D3E4F5A6B}","Instance":"PCI\\VEN_1\\0"})",
       "invalid adapter instance"},
      {R"({"GUID":"{8E3B42A1-5C0D-4F6E-9A7B-1C2D3E4F5A6B}"})", "invalid adapter instance"},
      {R"({"GUID":"{8E3B42A1-5C0D-4F6E-9A7B-1C2D3E4F5A6B}","Instance":"ROOT\\NET\\0000",)"
       R"("Memory":{"Listen":"127.0.0.1:4000","Peer":"127.0.0.1:4001"}})",
       "invalid adapter instance"},
      {R"({"Instance":"ROOT\\NET\\0000","Memory":{"Listen":"127.0.0.1:4000","Peer":"127.0.0.1:4001"}})",
       "invalid adapter instance"},
      {R"({"Memory":{"Listen":"0.0.0.0:4000","Peer":"127.0.0.1:4001"}})", "invalid memory link"},
      {R"({"Memory":{"Listen":"127.0.0.1:4000"}})", "invalid memory link"},
  };
  // Every case is staged at the same path, so each put replaces the previous case's text before it
  // is read.
  for (const auto& c : cases) {
    put(c.text);
    auto r = readAdapter(recordPath_);
    ASSERT_FALSE(r.ok()) << c.text;
    // The text is compared exactly, so rewording an error breaks these cases; the case's JSON is
    // printed to show which one failed.
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
}

// A Memory block alone is a valid record: Listen and Peer are loopback endpoints, and GUID and
// Instance stay absent.
TEST_F(AdapterRecordWindowsTest, ReadsAMemoryRecord) {
  put(R"({"Memory":{"Listen":"127.0.0.1:4000","Peer":"127.0.0.1:4001"}})");
  auto r = readAdapter(recordPath_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->Memory);
  EXPECT_EQ(r->Memory->Listen, "127.0.0.1:4000");
  EXPECT_EQ(r->Memory->Peer, "127.0.0.1:4001");
}

// Lower-level failures pass through: a missing file keeps its ENOENT code, and malformed JSON
// fails with something other than the validation text. A GUID of the wrong JSON type also fails.
TEST_F(AdapterRecordWindowsTest, PassesReadAndDecodeErrorsOn) {
  auto missing = readAdapter(recordPath_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().has_code(ENOENT)) << missing.error().text();

  put("{not json");
  auto broken = readAdapter(recordPath_);
  ASSERT_FALSE(broken.ok());
  // Only the validation message is ruled out, so the parser's own wording may change.
  EXPECT_NE(broken.error().text(), "invalid adapter instance");

  put(R"({"GUID":7})");
  EXPECT_FALSE(readAdapter(recordPath_).ok());
}

// The file already holds {"GUID":"x"}, and saving replaces it whole rather than merging. The
// output has only GUID, Instance and LastIP, in that order; saveAdapter's error is false on
// success.
TEST_F(AdapterRecordWindowsTest, SavesWholeWithTheWindowsFieldsOnly) {
  put(R"({"GUID":"x"})");
  AdapterRecord record;
  record.GUID = kGUID;
  record.Instance = "ROOT\\NET\\0000";
  record.LastIP = "10.204.0.7";
  ASSERT_FALSE(saveAdapter(recordPath_, record));
  EXPECT_EQ(recordText(), std::string(R"({"GUID":")") + kGUID +
                              R"(","Instance":"ROOT\\NET\\0000","LastIP":"10.204.0.7"})");
  // Nothing but the record is left in the directory.
  const auto dir = std::filesystem::path(recordPath_).parent_path();
  // directory_iterator is single-pass and does not recurse, so std::distance consumes it to count
  // the top-level entries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

// Backslashes in root_ become '/' first, so the expected path does not depend on the separator the
// fixture's path uses.
TEST_F(AdapterRecordWindowsTest, PathFollowsProgramData) {
  std::string root = root_.string();
  std::replace(root.begin(), root.end(), '\\', '/');
  EXPECT_EQ(adapterPath(), root + "/Orvantis/device/adapter.json");
}

}  // namespace
}  // namespace velmor::tunnel::test
