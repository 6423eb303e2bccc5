// The embedded engine: one SQLite file in WAL mode with full synchronisation, so that an
// acknowledged change survives a crash. One connection serves every task, one transaction at a
// time (BEGIN IMMEDIATE), which is all one server needs.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

#include "coordinator/sql.h"

namespace velmor::coordinator {

class SqliteEngine final : public SqlEngine {
 public:
  // Opens (creating when missing) the database file; ":memory:" makes a private one.
  static core::Result<std::unique_ptr<SqliteEngine>> Open(const std::string& path);
  ~SqliteEngine() override;
  SqliteEngine(const SqliteEngine&) = delete;
  SqliteEngine& operator=(const SqliteEngine&) = delete;

  // Takes mu_ for the whole transaction, which is serializable whatever was asked; never
  // retries, as nothing else writes the file.
  core::Error Atomically(const std::function<core::Error(SqlConnection&)>& fn,
                         Isolation isolation = Isolation::serializable) override;
  SqlDialect Dialect() const override { return SqlDialect::sqlite; }

 private:
  class Connection;
  explicit SqliteEngine(sqlite3* db) : db_(db) {}
  core::Error exec(const char* sql);  // statements without values or rows

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace velmor::coordinator
