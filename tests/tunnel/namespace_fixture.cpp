/*
 * Gives each test a private network namespace and a scratch data directory, and restores both
 * afterwards. SetUp skips unless running as root with /dev/net/tun usable. It then keeps a handle
 * to the calling thread's namespace, unshares into a new one, and points ProgramData at a fresh
 * temporary directory. TearDown re-enters the saved namespace and deletes that directory. The
 * helpers create interfaces with the ip tool, write and read the adapter record at recordPath_,
 * and query links and IPv4 addresses through RtnlSocket inside the namespace.
 */
#include "namespace_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/file.h"
#include "platform/environment.h"
#include "platform/system.h"

namespace velmor::tunnel::test {

void NamespaceTest::SetUp() {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: creates a network namespace and TUN interfaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/net/tun is not available: " << std::strerror(errno);
  // The handle is opened before unshare, so it still names the starting namespace for TearDown's
  // setns.
  home_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(home_.valid()) << std::strerror(errno);
  // If unsharing fails, the handle is dropped so TearDown does not setns back into a namespace it
  // never left.
  if (::unshare(CLONE_NEWNET) != 0) {
    home_.reset();
    GTEST_SKIP() << "cannot create a network namespace: " << std::strerror(errno);
  }
  // mkdtemp replaces the XXXXXX in place and creates the directory, so tmpl holds its path
  // afterwards.
  char tmpl[] = "/tmp/velmor-tunnel-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dataRoot_ = tmpl;
  ::setenv("ProgramData", dataRoot_.c_str(), 1);
  // The data directory comes from ProgramData, so the variable must be set first. The record path
  // computed next also lands in the scratch directory.
  ASSERT_FALSE(core::MakeDirectories(platform::DataDirectory(), 0700));
  recordPath_ = adapterPath();
}

void NamespaceTest::TearDown() {
  if (home_.valid()) {
    EXPECT_EQ(::setns(home_.get(), CLONE_NEWNET), 0) << std::strerror(errno);
    home_.reset();
  }
  // dataRoot_ stays empty when SetUp skipped early, so then nothing is removed or unset.
  if (!dataRoot_.empty()) {
    std::filesystem::remove_all(dataRoot_);
    ::unsetenv("ProgramData");
  }
}

core::Error NamespaceTest::ip(const std::vector<std::string>& args) {
  return platform::Run(platform::System("ip"), args);
}

void NamespaceTest::makeInterface(const std::string& name, const std::string& mode,
                                  const std::string& alias) {
  ASSERT_FALSE(ip({"tuntap", "add", "dev", name, "mode", mode}));
  if (!alias.empty()) {
    ASSERT_FALSE(ip({"link", "set", "dev", name, "alias", alias}));
  }
}

void NamespaceTest::install(const std::string& name) {
  makeInterface(name, "tun", kMarker);
  writeRecord(AdapterRecord{name, ""});
}

void NamespaceTest::writeRecord(const AdapterRecord& record) {
  ASSERT_FALSE(saveAdapter(recordPath_, record));
}

std::string NamespaceTest::recordText() {
  auto data = core::ReadFile(recordPath_);
  // A read failure becomes its error text in angle brackets, so comparisons with expected JSON
  // fail with a readable message.
  return data ? std::string(core::as_text(*data)) : "<" + data.error().text() + ">";
}

LinkInfo NamespaceTest::link(const std::string& name) {
  auto rtnl = RtnlSocket::Open();
  EXPECT_TRUE(rtnl.ok());
  auto l = rtnl->linkByName(name);
  EXPECT_TRUE(l.ok()) << name << ": " << l.error().text();
  // After recording a failed lookup, this returns a default LinkInfo so callers can still read
  // fields.
  return l ? *l : LinkInfo{};
}

std::vector<std::string> NamespaceTest::addressesOf(const std::string& name) {
  int index = link(name).index;
  auto rtnl = RtnlSocket::Open();
  auto all = rtnl->addresses(AF_INET);
  EXPECT_TRUE(all.ok());
  std::vector<std::string> out;
  for (const auto& a : *all)
    if (a.index == index)
      out.push_back(ipv4Text({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}) + "/" +
                    std::to_string(a.prefixLength));
  return out;
}

}  // namespace velmor::tunnel::test
