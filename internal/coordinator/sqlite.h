// A thin RAII layer over SQLite: one connection, prepared statements with bound values, and
// every failure as an Error carrying SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::coordinator {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string, core::Bytes>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  core::Error Bind(const std::vector<SqlValue>& values);
  // Advances one row: true while a row is available, false when done.
  core::Result<bool> Step();

  std::int64_t Int(int column) const;
  std::string Text(int column) const;
  core::Bytes Blob(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens (creating when missing) a database file in WAL mode with full synchronisation, so that
  // an acknowledged change survives a crash.
  static core::Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  core::Error Exec(std::string_view sql);  // statements without results or parameters
  core::Result<Statement> Prepare(std::string_view sql, const std::vector<SqlValue>& values = {});
  // Runs one statement to completion.
  core::Error Run(std::string_view sql, const std::vector<SqlValue>& values = {});
  std::int64_t Changes() const;

  core::Error error(std::string_view what) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN IMMEDIATE … COMMIT; rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  core::Error Begin();
  core::Error Commit();

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace velmor::coordinator
