/*
 * Tests the tunnel adapter record on Linux: readAdapter decodes the JSON record and checks the
 * interface name, saveAdapter writes it, and adapterPath places it under ProgramData. Each test
 * gets a fresh directory from mkdtemp, removed in TearDown, and put writes raw text to the record
 * path.
 */
#include "tunnel/adapter_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"

namespace velmor::tunnel {
namespace {

namespace fs = std::filesystem;

class AdapterRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-adapter-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/adapter.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& text) { std::ofstream(path_) << text; }

  std::string dir_, path_;
};

TEST_F(AdapterRecordTest, ReadsTheInstallersRecord) {
  // Keys match without regard to case and unknown keys such as "Other" are ignored.
  put(R"({"interface":"velmor0","LASTIP":"10.204.1.2","Other":1})");
  auto r = readAdapter(path_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Interface, "velmor0");
  EXPECT_EQ(r->LastIP, "10.204.1.2");
}

TEST_F(AdapterRecordTest, RefusesBadInterfaceNames) {
  // Each of these, a missing key included, gives the same fixed error.
  const char* bad[] = {R"({})",
                       R"({"Interface":""})",
                       R"({"Interface":"a-name-that-is-too-long"})",
                       R"({"Interface":"."})",
                       R"({"Interface":".."})",
                       R"({"Interface":"../etc"})",
                       R"({"Interface":"vel mor"})",
                       R"({"Interface":"vel:0"})"};
  for (const char* text : bad) {
    put(text);
    auto r = readAdapter(path_);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), "invalid adapter instance") << text;
  }
}

TEST_F(AdapterRecordTest, PassesReadAndDecodeErrorsOn) {
  // A missing file keeps the system's ENOENT, and a decode fault has its own text, so neither is
  // reported as an invalid instance.
  auto missing = readAdapter(path_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().has_code(ENOENT)) << missing.error().text();

  put("{not json");
  auto broken = readAdapter(path_);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text(), "invalid adapter instance");

  put(R"({"Interface":7})");
  EXPECT_FALSE(readAdapter(path_).ok());
}

TEST_F(AdapterRecordTest, SavesWholeAndPrivately) {
  // An existing record is written first, so the save must replace it; the result is compact JSON
  // in field order with mode 0600.
  put(R"({"Interface":"velmor0","LastIP":""})");
  ASSERT_FALSE(saveAdapter(path_, AdapterRecord{"velmor0", "10.204.0.7"}));
  auto data = core::ReadFile(path_);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(core::as_text(*data), R"({"Interface":"velmor0","LastIP":"10.204.0.7"})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the record is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AdapterRecordTest, PathFollowsProgramData) {
  ::setenv("ProgramData", dir_.c_str(), 1);
  EXPECT_EQ(adapterPath(), dir_ + "/Orvantis/device/adapter.json");
  ::unsetenv("ProgramData");
  EXPECT_EQ(adapterPath(), "/var/lib/Orvantis/device/adapter.json");
}

}  // namespace
}  // namespace velmor::tunnel
