#include "coordinator/sqlite.h"

#include <utility>

namespace velmor::coordinator {

using core::Error;

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::Bind(const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    int at = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>)
            return sqlite3_bind_null(stmt_, at);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return sqlite3_bind_int64(stmt_, at, v);
          else if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text(stmt_, at, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
          else
            return sqlite3_bind_blob(stmt_, at, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
        },
        values[i]);
    if (rc != SQLITE_OK) return Error::New(std::string("sqlite bind: ") + sqlite3_errmsg(db_));
  }
  return {};
}

core::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error::New(std::string("sqlite: ") + sqlite3_errmsg(db_));
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

core::Bytes Statement::Blob(int column) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return p ? core::Bytes(p, p + sqlite3_column_bytes(stmt_, column)) : core::Bytes();
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

core::Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<Database> db(new Database(raw));
  if (rc != SQLITE_OK) return db->error("open database " + path);
  sqlite3_busy_timeout(raw, 5000);
  if (auto e = db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                        "PRAGMA foreign_keys=ON;"))
    return e;
  return db;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Error Database::error(std::string_view what) const {
  return Error::New(std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

Error Database::Exec(std::string_view sql) {
  char* msg = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string why = msg ? msg : "failed";
    sqlite3_free(msg);
    return Error::New("sqlite: " + why);
  }
  return {};
}

core::Result<Statement> Database::Prepare(std::string_view sql,
                                          const std::vector<SqlValue>& values) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    return error("sqlite prepare");
  Statement s(db_, stmt);
  if (auto e = s.Bind(values)) return e;
  return s;
}

Error Database::Run(std::string_view sql, const std::vector<SqlValue>& values) {
  auto s = Prepare(sql, values);
  if (!s) return s.error();
  for (;;) {
    auto row = s->Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

std::int64_t Database::Changes() const { return sqlite3_changes64(db_); }

Transaction::Transaction(Database& db) : db_(db) {}

Transaction::~Transaction() {
  if (open_) (void)db_.Exec("ROLLBACK");
}

Error Transaction::Begin() {
  if (auto e = db_.Exec("BEGIN IMMEDIATE")) return e;
  open_ = true;
  return {};
}

Error Transaction::Commit() {
  if (auto e = db_.Exec("COMMIT")) return e;
  open_ = false;
  return {};
}

}  // namespace velmor::coordinator
