// The cluster engine: PostgreSQL through libpq, shared by every server of a deployment. A
// transaction runs SERIALIZABLE unless it asks for keys_only, so the rules that the store
// checks inside one (one owner per network, the member limits) hold across servers as they do
// in one; logins, presence, heartbeats and the reads behind pushes run READ COMMITTED and rely
// on unique keys alone (an address is held by one device because its index says so). A
// transaction that the database refuses because of a concurrent one runs again.
//
// A small pool of connections serves the tasks of one server; a task waits for a free one.
// Lock order: the pool lock is taken alone, never while a statement runs.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coordinator/sql.h"

namespace velmor::coordinator {

// The libpq connection settings (a "key=value ..." string or a postgresql:// address; a
// password may come from it, PGPASSWORD or ~/.pgpass) and how many connections one server
// keeps.
struct PostgresSettings {
  std::string connection;
  std::size_t connections = 8;
};

// One libpq connection, closed when destroyed.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

// Connects with bounded waits: 10 s to connect, 30 s for one statement, and an idle transaction
// that a crashed server left behind is ended after a minute.
core::Result<PgConnPtr> PgConnect(const std::string& connection);

class PostgresEngine final : public SqlEngine {
 public:
  static core::Result<std::unique_ptr<PostgresEngine>> Open(const PostgresSettings& settings);
  ~PostgresEngine() override;

  core::Error Atomically(const std::function<core::Error(SqlConnection&)>& fn,
                         Isolation isolation = Isolation::serializable) override;
  SqlDialect Dialect() const override { return SqlDialect::postgresql; }

 private:
  class Connection;
  explicit PostgresEngine(PostgresSettings settings) : settings_(std::move(settings)) {}
  core::Result<PgConnPtr> acquire();  // a free connection, or a new one while below the size
  void release(PgConnPtr c);          // nullptr: the connection was broken and is gone
  // One attempt; sets *retry when the database asked for the transaction to run again.
  core::Error attempt(PGconn* c, const std::function<core::Error(SqlConnection&)>& fn,
                      Isolation isolation, bool* retry, bool* broken);

  PostgresSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<PgConnPtr> idle_;  // guarded by mu_
  std::size_t open_ = 0;         // guarded by mu_: idle and lent out
};

}  // namespace velmor::coordinator
