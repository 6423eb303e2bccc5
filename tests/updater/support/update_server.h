// The update host of the tests: nginx from Debian serving https on loopback port 443 with a
// certificate from the test's own authority, the files a test puts under its www folder, and a
// few fixed redirects. Two more servers show the platform's certificate check: one with a
// certificate for another name, one with a certificate from no trusted authority.
#pragma once

#include <memory>
#include <string>

#include "support/daemon.h"

namespace velmor::updater::testing {

// Makes the authority and the server certificates in dir; "" on success.
std::string makeCertificates(const std::string& dir);

class UpdateServer {
 public:
  // dir holds the certificates of makeCertificates; www is dir/www.
  explicit UpdateServer(const std::string& dir);

  // "" when nginx serves, else why not (with its log).
  const std::string& failure() const { return failure_; }
  // Puts a file under www at an address path such as "/ver/velmor/latest.json".
  void put(const std::string& path, const std::string& content) const;
  void remove(const std::string& path) const;
  std::string accessLog() const;

 private:
  std::string dir_;
  std::string failure_;
  std::unique_ptr<velmor::testing::Daemon> nginx_;
};

}  // namespace velmor::updater::testing
