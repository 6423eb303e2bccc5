#include "coordinator/postgres.h"

#include <endian.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/crypto.h"

namespace velmor::coordinator {

using core::Error;

namespace {

// Beyond this many runs a conflict is reported instead of tried again.
constexpr int kMaxAttempts = 24;
constexpr int kMaxBackoffMs = 64;

constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kTextOid = 25;

// What the database says when a transaction lost to a concurrent one (serialization failure,
// deadlock) or hit a unique key that a concurrent commit had just taken: running it again
// sees the other's result and decides anew.
bool retryable(std::string_view state) {
  return state == "40001" || state == "40P01" || state == "23505";
}

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "?" marks become "$1", "$2", …; quoted text is left alone.
std::string numbered(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  bool quoted = false;
  for (char ch : sql) {
    if (ch == '\'') quoted = !quoted;
    if (ch == '?' && !quoted)
      out += "$" + std::to_string(++n);
    else
      out += ch;
  }
  return out;
}

std::int64_t big_endian(const char* p, int size) {
  std::uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  if (size < 8 && size > 0 && (v >> (8 * size - 1)) != 0) v |= ~std::uint64_t(0) << (8 * size);
  return static_cast<std::int64_t>(v);
}

// Results come in the binary form: numbers as big-endian integers, text and bytes as they are.
SqlValue cell(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return nullptr;
  const char* p = PQgetvalue(r, row, column);
  const int n = PQgetlength(r, row, column);
  switch (PQftype(r, column)) {
    case kInt8Oid:
    case kInt4Oid:
    case kInt2Oid:
      return big_endian(p, n);
    case kBoolOid:
      return std::int64_t(n > 0 && p[0] != 0);
    case kByteaOid:
      return core::Bytes(p, p + n);
    default:
      return std::string(p, static_cast<std::size_t>(n));
  }
}

// Values go in the binary form too, so that no value is ever parsed as SQL or cut at a zero.
struct Params {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<std::int64_t> numbers;  // big-endian, owned here while the statement runs

  explicit Params(const std::vector<SqlValue>& in) {
    numbers.reserve(in.size());
    for (const auto& v : in) std::visit([&](const auto& x) { add(x); }, v);
  }
  void add(std::nullptr_t) { push(0, nullptr, 0); }
  void add(std::int64_t x) {
    numbers.push_back(static_cast<std::int64_t>(htobe64(static_cast<std::uint64_t>(x))));
    push(kInt8Oid, reinterpret_cast<const char*>(&numbers.back()), 8);
  }
  void add(const std::string& s) { push(kTextOid, s.data(), static_cast<int>(s.size())); }
  void add(const core::Bytes& b) {
    push(kByteaOid, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
  }
  void push(Oid type, const char* value, int length) {
    types.push_back(type);
    values.push_back(value);
    lengths.push_back(length);
    formats.push_back(1);
  }
};

void back_off(int attempt) {
  int ceiling = std::min(kMaxBackoffMs, 1 << std::min(attempt, 6));
  auto r = core::random_bytes(2);
  int ms = r ? ((*r)[0] << 8 | (*r)[1]) % (ceiling + 1) : ceiling;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

core::Result<PgConnPtr> PgConnect(const std::string& connection) {
  // Ours first: whatever the operator's connection text says overrides them.
  const char* keys[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
  const char* values[] = {"10",
                          "-c statement_timeout=30000 -c idle_in_transaction_session_timeout=60000",
                          "velmor-coordinator", connection.c_str(), nullptr};
  PgConnPtr c(PQconnectdbParams(keys, values, 1));
  if (!c) return Error::New("postgresql: out of memory");
  if (PQstatus(c.get()) != CONNECTION_OK)
    return Error::New("postgresql: connect: " + trimmed(PQerrorMessage(c.get())));
  // The server's remarks ("already exists, skipping") are not errors, and a server's stderr is
  // its operator's log of what matters.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

// One leased connection inside a transaction; remembers the first refusal's SQLSTATE, since
// every later statement of a failed transaction only repeats that it failed.
class PostgresEngine::Connection final : public SqlConnection {
 public:
  explicit Connection(PGconn* c) : c_(c) {}

  core::Result<SqlRows> Query(std::string_view sql, const std::vector<SqlValue>& values) override {
    std::string text = numbered(sql);
    Params p(values);
    ResultPtr r(PQexecParams(c_, text.c_str(), static_cast<int>(p.values.size()), p.types.data(),
                             p.values.data(), p.lengths.data(), p.formats.data(), 1));
    if (!r) return failed("postgresql: " + trimmed(PQerrorMessage(c_)), "08000");
    auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      return failed("postgresql: " + trimmed(PQresultErrorMessage(r.get())), state ? state : "");
    }
    SqlRows rows;
    const int n = PQntuples(r.get()), columns = PQnfields(r.get());
    for (int i = 0; i < n; ++i) {
      std::vector<SqlValue> row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int j = 0; j < columns; ++j) row.push_back(cell(r.get(), i, j));
      rows.Add(std::move(row));
    }
    return rows;
  }

  const std::string& FirstState() const { return first_state_; }

 private:
  Error failed(std::string text, std::string state) {
    if (first_state_.empty()) first_state_ = std::move(state);
    return Error::New(std::move(text));
  }

  PGconn* c_;
  std::string first_state_;
};

core::Result<std::unique_ptr<PostgresEngine>> PostgresEngine::Open(const PostgresSettings& s) {
  if (s.connection.empty()) return Error::New("postgresql: no connection settings");
  std::unique_ptr<PostgresEngine> engine(new PostgresEngine(s));
  if (engine->settings_.connections == 0) engine->settings_.connections = 1;
  auto first = engine->acquire();
  if (!first) return first.error();
  engine->release(std::move(*first));
  return engine;
}

PostgresEngine::~PostgresEngine() = default;

core::Result<PgConnPtr> PostgresEngine::acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return !idle_.empty() || open_ < settings_.connections; });
  if (!idle_.empty()) {
    PgConnPtr c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  ++open_;
  lock.unlock();
  auto c = PgConnect(settings_.connection);
  if (!c) release(nullptr);
  return c;
}

void PostgresEngine::release(PgConnPtr c) {
  {
    std::lock_guard lock(mu_);
    if (c)
      idle_.push_back(std::move(c));
    else
      --open_;
  }
  freed_.notify_one();
}

Error PostgresEngine::attempt(PGconn* c, const std::function<Error(SqlConnection&)>& fn,
                              Isolation isolation, bool* retry, bool* broken) {
  Connection conn(c);
  bool committing = false;
  Error e = conn.Run(isolation == Isolation::serializable ? "BEGIN ISOLATION LEVEL SERIALIZABLE"
                                                          : "BEGIN ISOLATION LEVEL READ COMMITTED");
  if (!e) e = fn(conn);
  if (!e) {
    committing = true;
    e = conn.Run("COMMIT");
  }
  if (e && PQtransactionStatus(c) == PQTRANS_INERROR) (void)conn.Run("ROLLBACK");
  if (e && PQtransactionStatus(c) == PQTRANS_INTRANS) (void)conn.Run("ROLLBACK");
  *broken = PQstatus(c) != CONNECTION_OK;
  // A connection lost before COMMIT changed nothing; one lost during it may have committed,
  // and running the change again could apply it twice.
  *retry = retryable(conn.FirstState()) || (*broken && !committing);
  return e;
}

Error PostgresEngine::Atomically(const std::function<Error(SqlConnection&)>& fn,
                                 Isolation isolation) {
  for (int n = 1;; ++n) {
    auto c = acquire();
    if (!c) return c.error();
    bool retry = false, broken = false;
    Error e = attempt(c->get(), fn, isolation, &retry, &broken);
    release(broken ? nullptr : std::move(*c));
    if (!e) return {};
    if (!retry || n >= kMaxAttempts) return e;
    // A random pause, so that two servers in conflict do not meet again at once.
    back_off(n);
  }
}

}  // namespace velmor::coordinator
