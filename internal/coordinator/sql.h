// What the store needs of a database engine: run a function inside one transaction on one
// connection, with statements that take bound values only (never text pasted into SQL) and give
// back their rows whole. SQLite and PostgreSQL each implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::coordinator {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string, core::Bytes>;

// The rows of one statement, read whole. Accessors convert between text and bytes, and read a
// missing or null cell as zero or empty.
class SqlRows {
 public:
  void Add(std::vector<SqlValue> row) { rows_.push_back(std::move(row)); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  std::int64_t Int(std::size_t row, std::size_t column) const;
  std::string Text(std::size_t row, std::size_t column) const;
  core::Bytes Blob(std::size_t row, std::size_t column) const;
  bool IsNull(std::size_t row, std::size_t column) const;

 private:
  const SqlValue* cell(std::size_t row, std::size_t column) const;
  std::vector<std::vector<SqlValue>> rows_;
};

enum class SqlDialect { sqlite, postgresql };

// What a transaction needs of its isolation. serializable: its checks hold against every
// concurrent transaction (counts, roles, anything read and then relied on). keys_only: the only
// rules at stake are unique keys, which the database checks at every write by itself; on
// PostgreSQL it runs READ COMMITTED, so that logins and presence on several servers do not
// abort each other over the pages of a small index.
enum class Isolation { serializable, keys_only };

// One connection inside a transaction. Statements mark their values with "?".
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual core::Result<SqlRows> Query(std::string_view sql,
                                      const std::vector<SqlValue>& values = {}) = 0;
  core::Error Run(std::string_view sql, const std::vector<SqlValue>& values = {}) {
    auto rows = Query(sql, values);
    return rows ? core::Error() : rows.error();
  }
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  // Runs fn in one transaction and commits when it returns no error; rolls back otherwise.
  // When the database refuses the transaction because a concurrent one touched the same rows,
  // fn runs again from the start on a fresh transaction (a bounded number of times): fn must
  // not keep anything from an earlier run. Any task.
  virtual core::Error Atomically(const std::function<core::Error(SqlConnection&)>& fn,
                                 Isolation isolation = Isolation::serializable) = 0;
  virtual SqlDialect Dialect() const = 0;
};

}  // namespace velmor::coordinator
