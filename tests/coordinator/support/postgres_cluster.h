// A throwaway PostgreSQL server for tests and benchmarks: a cluster made by initdb in a
// temporary folder, its server on a free loopback port and a Unix socket in that folder, one
// role that logs in with a random password, and a fresh database on request. Everything goes
// when it is destroyed; a test process that dies takes its server with it. As root the server
// runs as the "postgres" account, since PostgreSQL refuses to run as root.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace velmor::coordinator::testing {

class PostgresCluster {
 public:
  // Why no cluster can be made here (no server programs, no account to run them), or empty.
  static std::string MissingPrerequisite();
  static core::Result<std::unique_ptr<PostgresCluster>> Start();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A new empty database; returns its libpq connection settings over loopback TCP.
  core::Result<std::string> CreateDatabase();
  // The connection settings of a database over TCP, and over the Unix socket (which reaches
  // the server from any network namespace).
  std::string Connection(const std::string& database) const;
  std::string SocketConnection(const std::string& database) const;
  // The server's own log, for failure reports.
  std::string Log() const;
  const std::string& Dir() const { return dir_; }
  // The server's main process, whose children are its connections (for benchmarks' CPU times).
  pid_t Pid() const { return server_; }

 private:
  PostgresCluster() = default;
  core::Error initialize(const std::string& bin);
  core::Error launch(const std::string& bin);

  std::string dir_, password_;
  int port_ = 0;
  pid_t server_ = -1;
  int next_database_ = 0;
};

// One cluster for the whole test process, started on first use. An error says why it could
// not start.
core::Result<PostgresCluster*> SharedPostgresCluster();

}  // namespace velmor::coordinator::testing
