/*
 * Maps the coordinator's records onto SQL rows held by either SQLite or PostgreSQL. Open picks the
 * engine from the config. Over rewrites the shared schema template into that engine's words and
 * creates any missing tables inside one transaction before it hands out a Store. Every read and
 * write goes through Atomically, which wraps the engine's connection in a Tx that carries the
 * dialect. Tx methods each run parameterised statements and turn the rows into records, branching
 * on the dialect only where the engines differ: member numbering, the clock and notices.
 */
#include "coordinator/store.h"

#include "coordinator/sqlite.h"

namespace velmor::coordinator {

using core::Error;
using core::Result;

namespace {

// One schema for both engines; only the names of the byte and number types, and how members
// are numbered, differ (the words in braces). A server may start while another creates the
// schema: on PostgreSQL the schema first takes an advisory lock.
constexpr std::string_view kSchema = R"sql(
{lock}CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  public_key {bytes} NOT NULL,
  name TEXT NOT NULL,
  ip TEXT UNIQUE);
CREATE TABLE IF NOT EXISTS networks(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  salt {bytes} NOT NULL,
  hash {bytes} NOT NULL);
{sequence}CREATE TABLE IF NOT EXISTS members(
  network_id TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id),
  role TEXT NOT NULL CHECK(role IN ('owner', 'admin', 'member')),
  joined {joined},
  PRIMARY KEY(network_id, device_id));
CREATE INDEX IF NOT EXISTS members_by_device ON members(device_id);
CREATE UNIQUE INDEX IF NOT EXISTS one_owner_per_network ON members(network_id)
  WHERE role = 'owner';
CREATE TABLE IF NOT EXISTS servers(
  id TEXT PRIMARY KEY,
  address TEXT NOT NULL,
  link TEXT NOT NULL,
  heard {number} NOT NULL);
CREATE TABLE IF NOT EXISTS presence(
  device_id TEXT PRIMARY KEY REFERENCES devices(id),
  server_id TEXT NOT NULL REFERENCES servers(id),
  hello {bytes} NOT NULL,
  endpoint TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS directory(
  one INTEGER PRIMARY KEY CHECK(one = 1),
  document TEXT NOT NULL);
)sql";

// One placeholder of kSchema with its replacement for each engine; an empty replacement removes
// the placeholder, so a statement it prefixes exists on PostgreSQL only.
struct SchemaWord {
  std::string_view name;
  std::string_view sqlite;
  std::string_view postgresql;
};

// The lock and sequence replacements end in ";\n", so create_schema runs each of them as a
// statement of its own ahead of the table that follows.
constexpr SchemaWord kSchemaWords[] = {
    {"{lock}", "", "SELECT pg_advisory_xact_lock(7443);\n"},
    {"{bytes}", "BLOB", "BYTEA"},
    {"{number}", "INTEGER", "BIGINT"},
    {"{sequence}", "", "CREATE SEQUENCE IF NOT EXISTS members_joined;\n"},
    {"{joined}", "INTEGER NOT NULL", "BIGINT NOT NULL DEFAULT nextval('members_joined')"},
};

// The schema in the engine's own words.
std::string schemaFor(SqlDialect dialect) {
  std::string schema(kSchema);
  for (const SchemaWord& word : kSchemaWords) {
    const std::string_view with = dialect == SqlDialect::postgresql ? word.postgresql : word.sqlite;
    // The search resumes just after the inserted text, so text that was just inserted is never
    // searched again. For example, "{bytes}" (7 characters) replaced by "BYTEA" (5) at offset 100
    // resumes the search at 105; an empty replacement resumes at the same offset.
    for (auto at = schema.find(word.name); at != std::string::npos;
         at = schema.find(word.name, at + with.size()))
      schema.replace(at, word.name.size(), with);
  }
  return schema;
}

// SQLite numbers members itself; PostgreSQL draws from a sequence, so that concurrent joins to
// different networks never conflict over one counter.
constexpr std::string_view kSqliteAddMember =
    "INSERT INTO members(network_id, device_id, role, joined) "
    "VALUES(?, ?, ?, (SELECT coalesce(max(joined), 0) + 1 FROM members))";
// Leaves joined out so that the column default draws the next value from members_joined. The
// SQLite form takes the maximum over every network's members instead: on an empty table coalesce
// gives 0 + 1 = 1.
constexpr std::string_view kPostgresAddMember =
    "INSERT INTO members(network_id, device_id, role) VALUES(?, ?, ?)";

// Runs the schema's statements one by one (libpq's binary statements take one at a time).
Error create_schema(SqlConnection& db, std::string_view schema) {
  std::size_t from = 0;
  while (from < schema.size()) {
    // Splits on every ';' without regard to quoting, so the schema text may contain ';' only where
    // a statement ends.
    std::size_t end = schema.find(';', from);
    if (end == std::string_view::npos) end = schema.size();
    std::string_view statement = schema.substr(from, end - from);
    from = end + 1;
    // Pieces holding only spaces and newlines, such as the tail after the final ';', are skipped
    // rather than sent as empty statements.
    if (statement.find_first_not_of(" \n") == std::string_view::npos) continue;
    // The first failing statement's error is returned from the function given to Atomically, so
    // nothing of the schema is committed.
    if (auto e = db.Run(statement)) return e;
  }
  return {};
}

// A failed query passes its error through, no rows gives an empty optional, and otherwise row
// converts row 0 only; any further rows are ignored.
template <class T, class Row>
Result<std::optional<T>> one(Result<SqlRows> rows, Row row) {
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(row(*rows, 0));
}

// Reads columns 0 to 3 as id, name, salt and hash, so every query passed here must select them
// first and in that order, as NetworksOf does.
NetworkRecord network_row(const SqlRows& r, std::size_t i) {
  return {r.Text(i, 0), r.Text(i, 1), r.Blob(i, 2), r.Blob(i, 3)};
}

// Zero stands in for an empty result; each count(*) query here returns one row.
Result<std::int64_t> count(Result<SqlRows> rows) {
  if (!rows) return rows.error();
  return rows->empty() ? 0 : rows->Int(0, 0);
}

// Collects column 0 of every row; the set removes duplicates and sorts the strings.
Result<std::set<std::string>> text_set(Result<SqlRows> rows) {
  if (!rows) return rows.error();
  std::set<std::string> out;
  for (std::size_t i = 0; i < rows->size(); ++i) out.insert(rows->Text(i, 0));
  return out;
}

}  // namespace

// Uses the config form with the default engine, "sqlite".
Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  StoreConfig config;
  config.path = path;
  return Open(config);
}

Result<std::unique_ptr<Store>> Store::Open(const StoreConfig& config) {
  // An empty engine name also selects SQLite.
  if (config.engine == "sqlite" || config.engine.empty()) {
    auto engine = SqliteEngine::Open(config.path);
    if (!engine) return engine.error();
    return Over(std::move(*engine));
  }
  if (config.engine == "postgresql") {
    auto engine = PostgresEngine::Open(config.postgres);
    if (!engine) return engine.error();
    return Over(std::move(*engine));
  }
  return Error::New("unknown store engine \"" + config.engine +
                    "\" (\"sqlite\" or \"postgresql\")");
}

// The schema is created before the Store exists, so no Tx can run against missing tables. Every
// statement uses IF NOT EXISTS, so reopening an existing store leaves it as it is.
Result<std::unique_ptr<Store>> Store::Over(std::unique_ptr<SqlEngine> engine) {
  const std::string schema = schemaFor(engine->Dialect());
  if (auto e = engine->Atomically([&](SqlConnection& db) { return create_schema(db, schema); }))
    return Error::Wrap("create schema", e);
  return std::unique_ptr<Store>(new Store(std::move(engine)));
}

// The lambda may run again when the engine retries; each run builds a fresh Tx over that run's
// connection.
Error Store::Atomically(const std::function<Error(Tx&)>& fn, Isolation isolation) {
  const SqlDialect dialect = engine_->Dialect();
  return engine_->Atomically(
      [&](SqlConnection& db) {
        Tx tx(db, dialect);
        return fn(tx);
      },
      isolation);
}

// Returns SQL text rather than a value, so the time is read by the database when the statement
// runs; callers splice it into their statement strings.
std::string_view Store::Tx::now() const {
  return dialect_ == SqlDialect::postgresql ? "extract(epoch from now())::bigint"
                                            : "CAST(strftime('%s', 'now') AS INTEGER)";
}

// coalesce turns a NULL ip into the empty string that DeviceRecord uses for a device without an
// address.
Result<std::optional<DeviceRecord>> Store::Tx::Device(const std::string& id) {
  return one<DeviceRecord>(
      db_.Query("SELECT id, public_key, name, coalesce(ip, '') FROM devices WHERE id = ?", {id}),
      [](const SqlRows& r, std::size_t i) {
        return DeviceRecord{r.Text(i, 0), r.Blob(i, 1), r.Text(i, 2), r.Text(i, 3)};
      });
}

Error Store::Tx::SaveDevice(const DeviceRecord& d) {
  // An empty ip is stored as NULL because the UNIQUE constraint on ip admits many NULLs but would
  // reject a second empty string.
  SqlValue ip = d.ip.empty() ? SqlValue(nullptr) : SqlValue(d.ip);
  // On an existing id every other column is overwritten, ip included, so saving a record with an
  // empty ip releases the device's address.
  return db_.Run(
      "INSERT INTO devices(id, public_key, name, ip) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET public_key = excluded.public_key, name = excluded.name, "
      "ip = excluded.ip",
      {d.id, d.public_key, d.name, ip});
}

// ip is UNIQUE, so there is at most one matching row.
Result<std::optional<std::string>> Store::Tx::DeviceWithIP(const std::string& ip) {
  return one<std::string>(db_.Query("SELECT id FROM devices WHERE ip = ?", {ip}),
                          [](const SqlRows& r, std::size_t i) { return r.Text(i, 0); });
}

Result<std::set<std::string>> Store::Tx::UsedIPs() {
  // Devices without an address, stored as NULL, are left out.
  return text_set(db_.Query("SELECT ip FROM devices WHERE ip IS NOT NULL"));
}

Result<std::optional<NetworkRecord>> Store::Tx::NetworkByID(const std::string& id) {
  return one<NetworkRecord>(
      db_.Query("SELECT id, name, salt, hash FROM networks WHERE id = ?", {id}), network_row);
}

Result<std::optional<NetworkRecord>> Store::Tx::NetworkByName(const std::string& name) {
  return one<NetworkRecord>(
      db_.Query("SELECT id, name, salt, hash FROM networks WHERE name = ?", {name}), network_row);
}

Result<std::int64_t> Store::Tx::NetworkCount() {
  return count(db_.Query("SELECT count(*) FROM networks"));
}

// Fails with the engine's constraint error when the id or the name is already taken.
Error Store::Tx::CreateNetwork(const NetworkRecord& n) {
  return db_.Run("INSERT INTO networks(id, name, salt, hash) VALUES(?, ?, ?, ?)",
                 {n.id, n.name, n.salt, n.hash});
}

// The schema declares members.network_id with ON DELETE CASCADE; devices and presence rows are not
// touched here.
Error Store::Tx::DeleteNetwork(const std::string& id) {
  return db_.Run("DELETE FROM networks WHERE id = ?", {id});
}

// Fails on the UNIQUE constraint when another network already has the name.
Error Store::Tx::RenameNetwork(const std::string& id, const std::string& name) {
  return db_.Run("UPDATE networks SET name = ? WHERE id = ?", {name, id});
}

Error Store::Tx::SetPassword(const std::string& id, const core::Bytes& salt,
                             const core::Bytes& hash) {
  return db_.Run("UPDATE networks SET salt = ?, hash = ? WHERE id = ?", {salt, hash, id});
}

Result<std::vector<Member>> Store::Tx::Members(const std::string& network_id) {
  // Sorts by joined so that members come in join order, with device_id breaking ties; the inner
  // join drops any member row that has no device.
  auto r = db_.Query(
      "SELECT m.device_id, m.role, d.name, coalesce(d.ip, '') FROM members m "
      "JOIN devices d ON d.id = m.device_id WHERE m.network_id = ? "
      "ORDER BY m.joined, m.device_id",
      {network_id});
  if (!r) return r.error();
  std::vector<Member> out;
  for (std::size_t i = 0; i < r->size(); ++i)
    out.push_back({r->Text(i, 0), r->Text(i, 1), r->Text(i, 2), r->Text(i, 3)});
  return out;
}

Result<std::optional<std::string>> Store::Tx::Role(const std::string& network_id,
                                                   const std::string& device_id) {
  return one<std::string>(
      db_.Query("SELECT role FROM members WHERE network_id = ? AND device_id = ?",
                {network_id, device_id}),
      [](const SqlRows& r, std::size_t i) { return r.Text(i, 0); });
}

// Adding the same pair twice fails on the primary key, a second owner fails on
// one_owner_per_network, and role must be one of the three words the CHECK allows.
Error Store::Tx::AddMember(const std::string& network_id, const std::string& device_id,
                           std::string_view role) {
  return db_.Run(dialect_ == SqlDialect::postgresql ? kPostgresAddMember : kSqliteAddMember,
                 {network_id, device_id, std::string(role)});
}

Error Store::Tx::RemoveMember(const std::string& network_id, const std::string& device_id) {
  return db_.Run("DELETE FROM members WHERE network_id = ? AND device_id = ?",
                 {network_id, device_id});
}

// Promoting a second owner is rejected by one_owner_per_network, so a transfer must demote the
// current owner first within the same transaction.
Error Store::Tx::SetRole(const std::string& network_id, const std::string& device_id,
                         std::string_view role) {
  return db_.Run("UPDATE members SET role = ? WHERE network_id = ? AND device_id = ?",
                 {std::string(role), network_id, device_id});
}

Result<std::vector<Membership>> Store::Tx::NetworksOf(const std::string& device_id) {
  // The correlated subquery counts all members of each network, not only this device; columns 0 to
  // 3 are laid out for network_row.
  auto r = db_.Query(
      "SELECT n.id, n.name, n.salt, n.hash, m.role, "
      "(SELECT count(*) FROM members c WHERE c.network_id = n.id) "
      "FROM members m JOIN networks n ON n.id = m.network_id WHERE m.device_id = ? "
      "ORDER BY m.joined, n.id",
      {device_id});
  if (!r) return r.error();
  std::vector<Membership> out;
  for (std::size_t i = 0; i < r->size(); ++i)
    out.push_back({network_row(*r, i), r->Text(i, 4), r->Int(i, 5)});
  return out;
}

Result<std::int64_t> Store::Tx::MemberCount(const std::string& network_id) {
  return count(db_.Query("SELECT count(*) FROM members WHERE network_id = ?", {network_id}));
}

Result<std::set<std::string>> Store::Tx::PeersOf(const std::string& device_id) {
  // Self-join of members on the network. For example, with A and B in n1, and A, B and C in n2,
  // PeersOf(A) yields {B, C}: DISTINCT and the set reduce B, found through both networks, to one
  // entry.
  return text_set(db_.Query(
      "SELECT DISTINCT o.device_id FROM members m JOIN members o ON o.network_id = m.network_id "
      "WHERE m.device_id = ? AND o.device_id <> ?",
      {device_id, device_id}));
}

Error Store::Tx::RegisterServer(const ServerRecord& s) {
  // heard is set from the database clock rather than from s.silent_seconds. excluded.heard carries
  // that same value into the update, so registering again also counts as a heartbeat.
  std::string sql = "INSERT INTO servers(id, address, link, heard) VALUES(?, ?, ?, " +
                    std::string(now()) +
                    ") ON CONFLICT(id) DO UPDATE SET address = excluded.address, "
                    "link = excluded.link, heard = excluded.heard";
  return db_.Run(sql, {s.id, s.address, s.link});
}

Error Store::Tx::Heartbeat(const std::string& server_id) {
  // An unknown id matches no row, so a heartbeat never creates a server.
  return db_.Run("UPDATE servers SET heard = " + std::string(now()) + " WHERE id = ?", {server_id});
}

Result<std::vector<ServerRecord>> Store::Tx::Servers() {
  // silent_seconds is computed in the query as now minus heard, so both values come from the
  // database's clock; heard 1000 and now 1030 give 30.
  auto r = db_.Query("SELECT id, address, link, " + std::string(now()) +
                     " - heard FROM servers ORDER BY id");
  if (!r) return r.error();
  std::vector<ServerRecord> out;
  for (std::size_t i = 0; i < r->size(); ++i)
    out.push_back({r->Text(i, 0), r->Text(i, 1), r->Text(i, 2), r->Int(i, 3)});
  return out;
}

Error Store::Tx::SetPresence(const PresenceRecord& p) {
  // There is one row per device, so a login on another server overwrites server_id and takes the
  // presence over.
  return db_.Run(
      "INSERT INTO presence(device_id, server_id, hello, endpoint) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(device_id) DO UPDATE SET server_id = excluded.server_id, "
      "hello = excluded.hello, endpoint = excluded.endpoint",
      {p.device_id, p.server_id, p.hello, p.endpoint});
}

Error Store::Tx::ClearPresence(const std::string& device_id, const std::string& server_id) {
  // The server_id condition stops a server that has lost the device to another server from
  // deleting the newer row.
  return db_.Run("DELETE FROM presence WHERE device_id = ? AND server_id = ?",
                 {device_id, server_id});
}

Error Store::Tx::ClearServerPresence(const std::string& server_id) {
  // Removes the presence of every device held by that server.
  return db_.Run("DELETE FROM presence WHERE server_id = ?", {server_id});
}

Error Store::Tx::SetEndpoint(const std::string& device_id, const std::string& server_id,
                             const std::string& endpoint) {
  // Updates only while the row still belongs to server_id, the same guard that ClearPresence uses.
  return db_.Run("UPDATE presence SET endpoint = ? WHERE device_id = ? AND server_id = ?",
                 {endpoint, device_id, server_id});
}

Result<std::vector<PresenceRecord>> Store::Tx::Presence() {
  auto r = db_.Query("SELECT device_id, server_id, hello, endpoint FROM presence");
  if (!r) return r.error();
  std::vector<PresenceRecord> out;
  for (std::size_t i = 0; i < r->size(); ++i)
    out.push_back({r->Text(i, 0), r->Text(i, 1), r->Blob(i, 2), r->Text(i, 3)});
  return out;
}

Result<std::string> Store::Tx::Directory() {
  // CHECK(one = 1) keeps the table to at most one row; with no row yet the result is the empty
  // string.
  auto r = db_.Query("SELECT document FROM directory WHERE one = 1");
  if (!r) return r.error();
  return r->empty() ? std::string() : r->Text(0, 0);
}

Error Store::Tx::SaveDirectory(const std::string& document) {
  // Replaces the single row's document, or creates it the first time.
  return db_.Run(
      "INSERT INTO directory(one, document) VALUES(1, ?) "
      "ON CONFLICT(one) DO UPDATE SET document = excluded.document",
      {document});
}

Error Store::Tx::Publish(const std::string& notice) {
  // With SQLite this returns success without sending anything.
  if (dialect_ != SqlDialect::postgresql) return {};
  return db_.Run("SELECT pg_notify(?, ?)", {std::string(kNoticeChannel), notice});
}

}  // namespace velmor::coordinator
