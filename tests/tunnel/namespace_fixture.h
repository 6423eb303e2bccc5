// A fresh network namespace per test, entered by the test's main thread (threads and tools it
// starts inherit it) and left again afterwards; the kernel removes the namespace and every
// interface in it once nothing refers to it any more. ProgramData points at a scratch
// directory, so adapter.json is the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "tunnel/adapter_record.h"
#include "tunnel/rtnl_linux.h"

namespace velmor::tunnel::test {

inline constexpr const char* kMarker = "Velmor persistent VPN adapter v1";

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the system's ip tool in the namespace.
  core::Error ip(const std::vector<std::string>& args);
  // A persistent TUN (or TAP) interface, with the alias when one is given.
  void makeInterface(const std::string& name, const std::string& mode, const std::string& alias);
  // The installer's work: the marked TUN interface and its first record.
  void install(const std::string& name = "velmor0");
  void writeRecord(const AdapterRecord& record);
  std::string recordText();
  LinkInfo link(const std::string& name);
  // The IPv4 addresses of one interface as "a.b.c.d/len".
  std::vector<std::string> addressesOf(const std::string& name);

  std::string dataRoot_;
  std::string recordPath_;

 private:
  core::UniqueFd home_;  // the namespace the test started in
};

}  // namespace velmor::tunnel::test
