/*
 * Runs the tests' update host. makeCertificates uses openssl to create a CA, a server certificate
 * signed by it for the update and other host names, and a self-signed certificate. UpdateServer
 * writes an nginx configuration with three https servers on loopback that share one www root and
 * the same fixed redirects. It starts nginx as a Daemon and waits for port 443, after which put
 * and remove change the served files.
 */
#include "update_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sandbox.h"

namespace velmor::updater::testing {
namespace {

// The fixed redirects: each location answers with a redirect to the target.
const std::pair<const char*, const char*> kRedirects[] = {
    {"/ver/velmor/to-http", "http://updates.velmor.test/ver/velmor/installer.run"},
    {"/ver/velmor/to-other-host", "https://other.velmor.test/ver/velmor/installer.run"},
    {"/ver/velmor/to-port", "https://updates.velmor.test:443/ver/velmor/installer.run"},
    {"/ver/velmor/hop0", "/ver/velmor/hop1"},
    {"/ver/velmor/hop1", "/ver/velmor/hop2"},
    {"/ver/velmor/hop2", "/ver/velmor/hop3"},
    {"/ver/velmor/hop3", "/ver/velmor/installer.run"},
};

// "location =" is an exact match that answers 302. Starting at hop0 a client meets four redirects
// before installer.run; starting at hop1 it meets three.
std::string serverBlock(const std::string& dir, const char* address, const char* name,
                        const std::string& cert) {
  std::ostringstream s;
  s << "  server {\n    listen " << address << ":443 ssl;\n    server_name " << name << ";\n"
    << "    ssl_certificate " << dir << "/" << cert << ".pem;\n"
    << "    ssl_certificate_key " << dir << "/" << cert << ".key;\n"
    << "    root " << dir << "/www;\n";
  for (const auto& [from, to] : kRedirects)
    s << "    location = " << from << " { return 302 " << to << "; }\n";
  s << "  }\n";
  return s.str();
}

std::string config(const std::string& dir) {
  std::ostringstream s;
  // daemon off and master_process off keep nginx as one foreground process that the Daemon owns.
  // The pid, logs and temp paths all sit in dir, away from system folders.
  s << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n"
    << "  access_log " << dir << "/nginx-access.log;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    s << "  " << temp << "_temp_path " << dir << "/tmp-" << temp << ";\n";
  s << "  default_type application/octet-stream;\n"
    << serverBlock(dir, "127.0.0.1", kUpdateHost, "server")
    << serverBlock(dir, "127.0.0.3", kWrongNameHost, "server")
    << serverBlock(dir, "127.0.0.4", kUntrustedHost, "selfsigned") << "}\n";
  return s.str();
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// All certificates are P-256 and valid for two days. The server certificate names only
// updates.velmor.test and other.velmor.test, and the chain stops at && on the first failing step.
std::string makeCertificates(const std::string& dir) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  return shell("cd '" + dir + "' && " +     //
               "openssl req -x509 " + ec +  //
               " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Velmor test CA' && " +
               "openssl req " + ec + " -keyout server.key -out server.csr " +
               "-subj '/CN=updates.velmor.test' && " +
               "printf 'subjectAltName=DNS:updates.velmor.test,DNS:other.velmor.test\\n"
               "basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > server.ext && " +
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
               "-days 2 -extfile server.ext -out server.pem && " + "openssl req -x509 " + ec +
               " -keyout selfsigned.key -out selfsigned.pem " +
               "-days 2 -subj '/CN=untrusted.velmor.test' " +
               "-addext subjectAltName=DNS:untrusted.velmor.test");
}

// The www tree and configuration are written even when nginx is missing. In that case failure_ is
// set and no process is started.
UpdateServer::UpdateServer(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir + "/www/ver/velmor");
  std::ofstream(dir + "/nginx.conf") << config(dir);
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    failure_ = "nginx is not installed (nginx-light)";
    return;
  }
  nginx_ = std::make_unique<velmor::testing::Daemon>(
      std::vector<std::string>{"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-e",
                               dir + "/nginx-error.log"},
      dir + "/nginx.out");
  if (!nginx_->started() || !velmor::testing::WaitForTcp("127.0.0.1:443"))
    failure_ = "nginx did not start: " + nginx_->Log() + readText(dir + "/nginx-error.log");
}

// Binary, truncating write, so a second put replaces the file completely. Missing parent folders
// are created first.
void UpdateServer::put(const std::string& path, const std::string& content) const {
  const std::string file = dir_ + "/www" + path;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

void UpdateServer::remove(const std::string& path) const {
  std::error_code ec;
  // Errors are discarded, so removing an absent file is not an error.
  std::filesystem::remove(dir_ + "/www" + path, ec);
}

// Returns the whole log; callers take the part after a remembered length to see only new requests.
std::string UpdateServer::accessLog() const { return readText(dir_ + "/nginx-access.log"); }

}  // namespace velmor::updater::testing
