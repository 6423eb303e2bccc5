// A machine of the test's own inside this process: a network namespace with only loopback up,
// and a mount namespace in which /etc/hosts names the test's update hosts, /etc/ssl/certs holds
// only the test's certificate authority (so the platform's usual certificate check trusts it
// for this run and nothing else), and /run is empty. Processes the test starts inherit it.
#pragma once

#include <string>

namespace velmor::updater::testing {

// The names the sandbox resolves, all on loopback.
inline constexpr const char* kUpdateHost = "updates.velmor.test";       // 127.0.0.1, certificate ok
inline constexpr const char* kOtherHost = "other.velmor.test";          // 127.0.0.2
inline constexpr const char* kWrongNameHost = "wrongname.velmor.test";  // 127.0.0.3
inline constexpr const char* kUntrustedHost = "untrusted.velmor.test";  // 127.0.0.4

// Enters the sandbox once per process; caPem is the authority to trust. Returns why it could not
// (not root, no namespaces), or "" when the process is inside.
std::string enterSandbox(const std::string& scratch, const std::string& caPem);

// Runs a shell command line; "" when it exited 0, else what went wrong with its output.
std::string shell(const std::string& commandLine);

}  // namespace velmor::updater::testing
