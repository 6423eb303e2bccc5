/*
 * Builds and runs a disposable PostgreSQL server for the test process. Start finds the server
 * programs, makes a temporary folder and a random hex password, then initialize runs initdb as the
 * server account and launch starts postgres on a free loopback port and polls until it answers.
 * The destructor stops the server and deletes the folder. CreateDatabase connects to the built-in
 * "postgres" database to create uniquely named ones. SharedPostgresCluster keeps one instance per
 * process behind a mutex and remembers a failed start so that it is not retried.
 */
#include "postgres_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "coordinator/postgres.h"
#include "core/bytes.h"
#include "core/crypto.h"

namespace velmor::coordinator::testing {

using core::Error;

namespace {

// The single role initdb creates with -U; every connection string logs in as it.
constexpr const char* kRole = "velmor";
// How long launch keeps polling for the server to accept connections before failing with its log.
constexpr auto kReadyGuard = std::chrono::seconds(60);
// How long the destructor waits after SIGINT before it sends SIGKILL.
constexpr auto kStopGuard = std::chrono::seconds(10);

// Debian installs each major version under its own folder; 15 first.
std::string server_bin() {
  // Tried in this order, and the first folder where both initdb and postgres are executable wins,
  // so a machine with 14 and 16 uses 16.
  for (const char* v : {"15", "16", "14", "13"}) {
    std::string bin = std::string("/usr/lib/postgresql/") + v + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) == 0 &&
        ::access((bin + "/postgres").c_str(), X_OK) == 0)
      return bin;
  }
  // Empty means no usable install; MissingPrerequisite and Start both test for it.
  return {};
}

// The account the server runs as: ourselves, or "postgres" when we are root.
struct Account {
  uid_t uid;
  gid_t gid;
};

core::Result<Account> server_account() {
  // Not root: the server runs under our own effective ids, so no account switch or chown happens
  // later.
  if (::geteuid() != 0) return Account{::geteuid(), ::getegid()};
  passwd* pw = ::getpwnam("postgres");
  if (!pw)
    return Error::New("no \"postgres\" account to run the server as (package postgresql-15)");
  return Account{pw->pw_uid, pw->pw_gid};
}

// Runs argv as the account with stdout and stderr into log; in the child only calls that are
// safe after fork.
core::Result<pid_t> spawn_as(const Account& who, const std::vector<std::string>& argv,
                             const std::string& log, bool die_with_us) {
  // execv needs a null-terminated array of char pointers; the strings stay owned by argv, which
  // lives until the child has called exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 survive it;
  // O_APPEND keeps earlier text in the log.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return Error::System("open " + log, errno);
  if (::geteuid() == 0 && ::fchown(out, who.uid, who.gid) != 0) {
    ::close(out);
    return Error::System("chown " + log, errno);
  }
  // Taken before fork so the child can see, through getppid, whether the parent had already died
  // before the death signal was armed.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return Error::System("fork", errno);
  }
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // If /dev/null cannot be opened, the inherited stdin is left in place.
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // setgroups and setgid come before setuid because once the uid is no longer root the groups
    // can no longer be changed; any failure exits with 126.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0))
      ::_exit(126);
    // After the change of account, which would clear it.
    if (die_with_us && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent))
      ::_exit(125);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  // The parent returns the pid unreaped; the caller must wait for it.
  return pid;
}

core::Error run_as(const Account& who, const std::vector<std::string>& argv,
                   const std::string& log) {
  auto pid = spawn_as(who, argv, log, false);
  if (!pid) return pid.error();
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // status is the raw waitpid value, not the exit code.
  return Error::New(argv[0] + " failed (status " + std::to_string(status) + "):\n" + text.str());
}

core::Result<int> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::System("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Error::System("bind a loopback port", err);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

core::Error write_owned(const std::string& path, const std::string& text, const Account& who) {
  {
    // The inner scope closes the stream before chmod; the !out check catches both open and write
    // failures.
    std::ofstream out(path);
    out << text;
    if (!out) return Error::New("write " + path);
  }
  if (::chmod(path.c_str(), 0600) != 0) return Error::System("chmod " + path, errno);
  // As root, the file is handed to the server account so the programs running as it can read the
  // file.
  if (::geteuid() == 0 && ::chown(path.c_str(), who.uid, who.gid) != 0)
    return Error::System("chown " + path, errno);
  return {};
}

}  // namespace

std::string PostgresCluster::MissingPrerequisite() {
  if (server_bin().empty())
    return "no PostgreSQL server programs in /usr/lib/postgresql/*/bin (package postgresql-15; "
           "scripts/setup-deps.sh installs it)";
  // Only as root can this fail, when there is no "postgres" account.
  if (auto a = server_account(); !a) return a.error().text();
  return {};
}

core::Result<std::unique_ptr<PostgresCluster>> PostgresCluster::Start() {
  const std::string bin = server_bin();
  if (bin.empty()) return Error::New(MissingPrerequisite());
  std::unique_ptr<PostgresCluster> c(new PostgresCluster());
  char tmpl[] = "/tmp/velmor-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::System("mkdtemp", errno);
  // Set before anything else can fail, so the destructor removes the folder even when initdb or
  // launch fails.
  c->dir_ = tmpl;
  // 16 random bytes become a 32-character hex password.
  auto password = core::random_bytes(16);
  if (!password) return password.error();
  c->password_ = core::hex_encode(*password);
  if (auto e = c->initialize(bin)) return e;
  if (auto e = c->launch(bin)) return e;
  return c;
}

core::Error PostgresCluster::initialize(const std::string& bin) {
  auto who = server_account();
  if (!who) return who.error();
  // As root, the folder must belong to the server account, since initdb creates data inside it and
  // the server puts its socket there.
  if (::geteuid() == 0 && ::chown(dir_.c_str(), who->uid, who->gid) != 0)
    return Error::System("chown " + dir_, errno);
  const std::string pwfile = dir_ + "/password";
  if (auto e = write_owned(pwfile, password_ + "\n", *who)) return e;
  auto e = run_as(*who,
                  {bin + "/initdb", "-D", dir_ + "/data", "-U", kRole, "--auth=scram-sha-256",
                   "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C", "--no-sync"},
                  dir_ + "/initdb.log");
  // Removed whatever initdb returned; the password stays in password_ for the connection strings.
  std::filesystem::remove(pwfile);
  return e;
}

core::Error PostgresCluster::launch(const std::string& bin) {
  auto who = server_account();
  if (!who) return who.error();
  auto port = free_loopback_port();
  if (!port) return port.error();
  // Connection and SocketConnection read port_, so it must be set before the probe below.
  port_ = *port;
  // Durability is not what a throwaway server is for: no waits on the disk.
  auto pid = spawn_as(
      *who,
      {bin + "/postgres", "-D", dir_ + "/data", "-c", "listen_addresses=127.0.0.1", "-p",
       std::to_string(port_), "-k", dir_, "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
       "full_page_writes=off", "-c", "max_connections=300", "-c", "shared_buffers=64MB"},
      dir_ + "/postgres.log", true);
  if (!pid) return pid.error();
  // Stored at once so the destructor stops the server even when the readiness wait fails.
  server_ = *pid;
  const std::string probe = Connection("postgres");
  for (auto until = std::chrono::steady_clock::now() + kReadyGuard;
       std::chrono::steady_clock::now() < until;) {
    // PQping reports whether the server accepts connections without needing a successful login.
    if (::PQping(probe.c_str()) == PQPING_OK) return {};
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      // Already reaped here; -1 keeps the destructor from signalling a pid that may have been
      // reused.
      server_ = -1;
      return Error::New("postgres ended while starting:\n" + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::New("postgres did not accept connections in time:\n" + Log());
}

PostgresCluster::~PostgresCluster() {
  // -1 means the server never started or was already reaped.
  if (server_ > 0) {
    ::kill(server_, SIGINT);  // fast shutdown: sessions end, nothing is written out
    auto until = std::chrono::steady_clock::now() + kStopGuard;
    int status = 0;
    // waitpid returns 0 while the server runs and its pid once it is reaped, which ends the loop;
    // polling is every 20 ms.
    while (::waitpid(server_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(server_, SIGKILL);
        ::waitpid(server_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string PostgresCluster::Connection(const std::string& database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kRole +
         " password=" + password_ + " dbname=" + database;
}

// libpq treats a host that starts with "/" as a socket folder; the server was started with -k
// dir_.
std::string PostgresCluster::SocketConnection(const std::string& database) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + kRole +
         " password=" + password_ + " dbname=" + database;
}

core::Result<std::string> PostgresCluster::CreateDatabase() {
  auto c = PgConnect(Connection("postgres"));
  if (!c) return c.error();
  // The name is made here, never taken from outside: CREATE DATABASE takes no bound values.
  std::string name =
      "velmor_" + std::to_string(::getpid()) + "_" + std::to_string(++next_database_);
  PGresult* r = PQexec(c->get(), ("CREATE DATABASE " + name).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // The message is copied before PQclear frees the result.
  std::string why = PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) return Error::New("create database: " + why);
  return Connection(name);
}

std::string PostgresCluster::Log() const {
  std::ifstream in(dir_ + "/postgres.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

core::Result<PostgresCluster*> SharedPostgresCluster() {
  static std::mutex mu;
  static std::unique_ptr<PostgresCluster> cluster;
  // A failed start is kept and returned to every later caller instead of being retried.
  static Error failed;
  // The lock is held across Start, so concurrent first callers wait rather than start two servers.
  std::lock_guard lock(mu);
  if (!cluster && !failed) {
    auto started = PostgresCluster::Start();
    if (started)
      cluster = std::move(*started);
    else
      failed = started.error();
  }
  if (failed) return failed;
  return cluster.get();
}

}  // namespace velmor::coordinator::testing
