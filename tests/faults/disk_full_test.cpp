// A full disk while saving: the data root on a small tmpfs of the test's own (in a mount
// namespace of its own, so nothing outside sees it) is filled to the last page, and then each
// persisted file is saved again by its writer: velmorctl and the agent for the preferences, the
// product's own code for the identity, the allocation, the directory cache and the coordinator's
// database. Each save fails with an error that names the cause, and the file keeps its previous
// content; once there is room again, the next save works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "agent/control_records.h"
#include "agent/remote.h"
#include "coordinator_server.h"
#include "fault_files.h"
#include "process.h"
#include "wait.h"

namespace velmor::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNoSpace = "No space left on device";

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // The mount lives in this test process's own mount namespace and goes with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    std::string tmpl = (fs::temp_directory_path() / "velmor-diskfull-XXXXXX").string();
    mountPoint_ = ::mkdtemp(tmpl.data());
    ASSERT_EQ(::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
    root_ = mountPoint_ + "/root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (!mountPoint_.empty()) fs::remove_all(mountPoint_);
  }

  // Writes a filler file until the file system refuses another byte.
  void fill() {
    const int fd = ::open((mountPoint_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    for (;;) {
      if (::write(fd, block.data(), block.size()) <= 0) break;
    }
    // The last partial page too.
    while (::write(fd, block.data(), 1) == 1) {
    }
    ::close(fd);
  }
  void makeRoom() { fs::remove(mountPoint_ + "/filler"); }

  // One write of the file writer; its exit status and what it said on stderr.
  integration::ProgramResult write(const std::string& kind, const std::string& dir, long n) {
    return integration::runProgram({VELMOR_FAULT_WRITER, kind, dir, std::to_string(n), "1"});
  }

  std::string mountPoint_, root_;
  bool mounted_ = false;
};

struct NumberedFile {
  std::string kind;
  std::function<core::Result<long>(const std::string& dir)> version;
};

TEST_F(DiskFullTest, EverySaveFailsClearlyAndKeepsThePreviousFile) {
  const std::vector<NumberedFile> files = {
      {"preferences", preferencesVersion},
      {"allocation", allocationVersion},
      {"directory", directoryVersion},
      {"database", databaseVersion},
  };
  for (const auto& f : files) {
    const std::string dir = root_ + "/" + f.kind;
    fs::create_directories(dir);
    auto first = write(f.kind, dir, 1);
    ASSERT_TRUE(first.ok()) << first.describe();
    ASSERT_NO_FATAL_FAILURE(fill());
    auto full = write(f.kind, dir, 2);
    EXPECT_FALSE(full.ok()) << f.kind;
    EXPECT_NE(full.err.find(kNoSpace), std::string::npos)
        << f.kind << ": the error should name the cause:\n"
        << full.err;
    std::printf("[ figures  ] %s on a full disk: %s", f.kind.c_str(), full.err.c_str());
    // Read back once there is room: SQLite cannot even open a database for reading without room
    // for its shared-memory index.
    makeRoom();
    auto v = f.version(dir);
    ASSERT_TRUE(v) << f.kind << ": " << v.error().text();
    EXPECT_EQ(*v, 1) << f.kind << ": the previous file must stay";
    auto again = write(f.kind, dir, 3);
    EXPECT_TRUE(again.ok()) << again.describe();
    v = f.version(dir);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, 3) << f.kind;
  }
}

TEST_F(DiskFullTest, IdentityRotationFailsAndTheKeyStays) {
  const std::string dir = root_ + "/identity";
  fs::create_directories(dir);
  auto first = write("identity", dir, 1);
  ASSERT_TRUE(first.ok()) << first.describe();
  auto before = identityID(dir, dir);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_NO_FATAL_FAILURE(fill());
  auto full = write("identity", dir, 2);
  EXPECT_FALSE(full.ok());
  EXPECT_NE(full.err.find(kNoSpace), std::string::npos) << full.err;
  auto after = identityID(dir, dir);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, *before);
}

TEST_F(DiskFullTest, VelmorctlAndTheAgentSayWhyTheSettingsWereNotSaved) {
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {integration::programPath("velmorctl"), "--data-root", root_});
    return integration::runProgram(args);
  };
  auto set = ctl({"settings", "set", "--server", "127.0.0.1:7443", "--name", "w1"});
  ASSERT_TRUE(set.ok()) << set.describe();

  integration::Child agent;
  ASSERT_FALSE(agent.start({integration::programPath("agent"), "-data-root", root_},
                           mountPoint_ + "/../agent-diskfull.log",
                           mountPoint_ + "/../agent-diskfull.log"));
  auto call = [&](std::string_view op) {
    agent::Remote remote([&] { return root_ + "/Orvantis/device/control.json"; });
    agent::Request req;
    req.Op = std::string(op);
    return remote.exchangeContext(core::Context().WithTimeout(20s), req);
  };
  ASSERT_TRUE(integration::waitUntil(60s, [&] { return !call(agent::kOpState).error; }));

  ASSERT_NO_FATAL_FAILURE(fill());
  auto full = ctl({"settings", "set", "--name", "w2"});
  EXPECT_EQ(full.status, 1) << full.describe();
  EXPECT_NE((full.out + full.err).find(kNoSpace), std::string::npos) << full.describe();
  auto v = preferencesVersion(root_);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 1);

  // The agent's own save, for "VPN off": refused with the cause, the file as it was.
  auto down = call(agent::kOpStop);
  EXPECT_TRUE(down.error) << "turning the VPN off cannot be saved on a full disk";
  EXPECT_NE(down.error.text().find(kNoSpace), std::string::npos) << down.error.text();
  auto disabled = preferencesDisabled(root_);
  ASSERT_TRUE(disabled) << disabled.error().text();
  EXPECT_FALSE(*disabled);

  makeRoom();
  EXPECT_FALSE(call(agent::kOpStop).error);
  disabled = preferencesDisabled(root_);
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(*disabled);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace velmor::faults
