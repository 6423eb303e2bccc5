// Network namespaces made by a test: a pair joined by a veth link, each with its address, and a
// way to run code inside one (sockets opened there stay there).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace velmor::testing {

inline int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class NamespacePair {
 public:
  // Addresses 10.201.<subnet>.1 in a and .2 in b. ok() is false when namespaces cannot be made.
  explicit NamespacePair(int subnet) {
    std::string id = std::to_string(::getpid() % 100000);
    a_ = "velmor-link-a" + id;
    b_ = "velmor-link-b" + id;
    std::string va = "vla" + id, vb = "vlb" + id;
    addr_a_ = "10.201." + std::to_string(subnet) + ".1";
    addr_b_ = "10.201." + std::to_string(subnet) + ".2";
    ok_ = Shell("ip netns add " + a_) == 0 && Shell("ip netns add " + b_) == 0 &&
          Shell("ip link add " + va + " type veth peer name " + vb) == 0 &&
          Shell("ip link set " + va + " netns " + a_) == 0 &&
          Shell("ip link set " + vb + " netns " + b_) == 0 &&
          Shell("ip -n " + a_ + " addr add " + addr_a_ + "/24 dev " + va) == 0 &&
          Shell("ip -n " + b_ + " addr add " + addr_b_ + "/24 dev " + vb) == 0 &&
          Shell("ip -n " + a_ + " link set " + va + " up") == 0 &&
          Shell("ip -n " + b_ + " link set " + vb + " up") == 0 &&
          Shell("ip -n " + a_ + " link set lo up") == 0 &&
          Shell("ip -n " + b_ + " link set lo up") == 0;
  }
  ~NamespacePair() {
    Shell("ip netns del " + a_);  // deleting a namespace removes its end of the veth pair
    Shell("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& addr_a() const { return addr_a_; }
  const std::string& addr_b() const { return addr_b_; }

  // Runs fn on a thread that has entered namespace ns, and waits for it.
  static bool RunIn(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string a_, b_, addr_a_, addr_b_;
  bool ok_ = false;
};

}  // namespace velmor::testing
