/*
 * Adapts SQLite to the engine interface. Open configures one handle. Atomically wraps each
 * caller's function in BEGIN IMMEDIATE and then COMMIT or ROLLBACK under mu_. The nested
 * Connection prepares, binds and steps each statement, and copies every row into SqlRows before
 * the statement is finalized. Errors carry SQLite's message and, for file failures, the system's
 * error number.
 */
#include "coordinator/sqlite.h"

#include <utility>

namespace velmor::coordinator {

using core::Error;

namespace {

// SQLite's own words ("disk I/O error") hide why a file operation failed; the system's error
// (a full disk, a missing permission) is what an operator can act on.
Error failure(sqlite3* db, std::string text) {
  // Masking with 0xff keeps only the primary result code, so an extended code such as
  // SQLITE_IOERR_WRITE compares equal to SQLITE_IOERR.
  const int primary = db ? sqlite3_errcode(db) & 0xff : SQLITE_OK;
  const bool file = primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
  // The system error number is used only for these file failures, and only when SQLite recorded
  // one; otherwise the text alone is returned.
  if (const int code = db ? sqlite3_system_errno(db) : 0; file && code != 0)
    return Error::System(text, code);
  return Error::New(std::move(text));
}

Error sqlite_error(sqlite3* db, std::string_view what) {
  return failure(db, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Finalizes the statement on every way out.
struct StatementGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

int bind(sqlite3_stmt* stmt, int at, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return sqlite3_bind_null(stmt, at);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return sqlite3_bind_int64(stmt, at, v);
        else if constexpr (std::is_same_v<T, std::string>)
          return sqlite3_bind_text(stmt, at, v.data(), static_cast<int>(v.size()),
                                   SQLITE_TRANSIENT);
        else
          return sqlite3_bind_blob(stmt, at, v.data(), static_cast<int>(v.size()),
                                   SQLITE_TRANSIENT);
      },
      value);
}

SqlValue column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      // A zero-length blob can come back as a null pointer; it becomes empty bytes rather than a
      // null cell.
      return p ? core::Bytes(p, p + sqlite3_column_bytes(stmt, i)) : core::Bytes();
    }
    // Floating-point columns also land here and are read as SQLite's text rendering of the number.
    default: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
               : std::string();
    }
  }
}

}  // namespace

class SqliteEngine::Connection final : public SqlConnection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}

  core::Result<SqlRows> Query(std::string_view sql, const std::vector<SqlValue>& values) override {
    StatementGuard s;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s.stmt, nullptr) !=
        SQLITE_OK)
      return sqlite_error(db_, "sqlite prepare");
    // Parameters are numbered from 1, so values[0] fills the first "?".
    for (std::size_t i = 0; i < values.size(); ++i)
      if (bind(s.stmt, static_cast<int>(i) + 1, values[i]) != SQLITE_OK)
        return sqlite_error(db_, "sqlite bind");
    SqlRows rows;
    const int columns = sqlite3_column_count(s.stmt);
    for (;;) {
      int rc = sqlite3_step(s.stmt);
      if (rc == SQLITE_DONE) return rows;
      if (rc != SQLITE_ROW) return sqlite_error(db_, "sqlite");
      std::vector<SqlValue> row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) row.push_back(column(s.stmt, i));
      rows.Add(std::move(row));
    }
  }

 private:
  sqlite3* db_;
};

core::Result<std::unique_ptr<SqliteEngine>> SqliteEngine::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The engine takes the handle before rc is checked, so its destructor closes a handle SQLite
  // returned even from a failed open.
  std::unique_ptr<SqliteEngine> engine(new SqliteEngine(raw));
  if (rc != SQLITE_OK) return sqlite_error(raw, "open database " + path);
  // Waits up to 5000 ms for a lock held by another connection to the same file before a statement
  // fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  if (auto e = engine->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                            "PRAGMA foreign_keys=ON;"))
    return e;
  return engine;
}

SqliteEngine::~SqliteEngine() {
  if (db_) sqlite3_close_v2(db_);
}

Error SqliteEngine::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string why = msg ? msg : "failed";
    sqlite3_free(msg);
    return failure(db_, "sqlite: " + why);
  }
  return {};
}

Error SqliteEngine::Atomically(const std::function<Error(SqlConnection&)>& fn, Isolation) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at BEGIN, so a lock conflict surfaces here rather than at the
  // first write inside fn.
  if (auto e = exec("BEGIN IMMEDIATE")) return e;
  Connection c(db_);
  Error e = fn(c);
  if (!e) e = exec("COMMIT");
  // A failed fn or a failed COMMIT both end in ROLLBACK; the rollback's own error is dropped, so
  // the caller sees the first failure.
  if (e) (void)exec("ROLLBACK");
  return e;
}

}  // namespace velmor::coordinator
