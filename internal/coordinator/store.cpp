#include "coordinator/store.h"

namespace velmor::coordinator {

using core::Error;
using core::Result;

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  public_key BLOB NOT NULL,
  name TEXT NOT NULL,
  ip TEXT UNIQUE);
CREATE TABLE IF NOT EXISTS networks(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS members(
  network_id TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id),
  role TEXT NOT NULL,
  joined INTEGER NOT NULL,
  PRIMARY KEY(network_id, device_id));
CREATE INDEX IF NOT EXISTS members_by_device ON members(device_id);
)sql";

template <class T, class Row>
Result<std::optional<T>> one(Result<Statement> s, Row row) {
  if (!s) return s.error();
  auto has = s->Step();
  if (!has) return has.error();
  if (!*has) return std::optional<T>();
  return std::optional<T>(row(*s));
}

NetworkRecord network_row(const Statement& s) {
  return {s.Text(0), s.Text(1), s.Blob(2), s.Blob(3)};
}

Result<std::int64_t> count(Result<Statement> s) {
  if (!s) return s.error();
  auto has = s->Step();
  if (!has) return has.error();
  return *has ? s->Int(0) : 0;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return db.error();
  if (auto e = (*db)->Exec(kSchema)) return Error::Wrap("create schema", e);
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Error Store::Atomically(const std::function<Error(Tx&)>& fn) {
  std::lock_guard lock(mu_);
  Transaction t(*db_);
  if (auto e = t.Begin()) return e;
  Tx tx(*db_);
  if (auto e = fn(tx)) return e;
  return t.Commit();
}

Result<std::optional<DeviceRecord>> Store::Tx::Device(const std::string& id) {
  return one<DeviceRecord>(
      db_.Prepare("SELECT id, public_key, name, ifnull(ip, '') FROM devices WHERE id = ?", {id}),
      [](const Statement& s) {
        return DeviceRecord{s.Text(0), s.Blob(1), s.Text(2), s.Text(3)};
      });
}

Error Store::Tx::SaveDevice(const DeviceRecord& d) {
  SqlValue ip = d.ip.empty() ? SqlValue(nullptr) : SqlValue(d.ip);
  return db_.Run(
      "INSERT INTO devices(id, public_key, name, ip) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET public_key = excluded.public_key, name = excluded.name, "
      "ip = excluded.ip",
      {d.id, d.public_key, d.name, ip});
}

Result<std::optional<std::string>> Store::Tx::DeviceWithIP(const std::string& ip) {
  return one<std::string>(db_.Prepare("SELECT id FROM devices WHERE ip = ?", {ip}),
                          [](const Statement& s) { return s.Text(0); });
}

Result<std::set<std::string>> Store::Tx::UsedIPs() {
  auto s = db_.Prepare("SELECT ip FROM devices WHERE ip IS NOT NULL");
  if (!s) return s.error();
  std::set<std::string> out;
  for (;;) {
    auto has = s->Step();
    if (!has) return has.error();
    if (!*has) return out;
    out.insert(s->Text(0));
  }
}

Result<std::optional<NetworkRecord>> Store::Tx::NetworkByID(const std::string& id) {
  return one<NetworkRecord>(
      db_.Prepare("SELECT id, name, salt, hash FROM networks WHERE id = ?", {id}), network_row);
}

Result<std::optional<NetworkRecord>> Store::Tx::NetworkByName(const std::string& name) {
  return one<NetworkRecord>(
      db_.Prepare("SELECT id, name, salt, hash FROM networks WHERE name = ?", {name}), network_row);
}

Result<std::int64_t> Store::Tx::NetworkCount() {
  return count(db_.Prepare("SELECT count(*) FROM networks"));
}

Error Store::Tx::CreateNetwork(const NetworkRecord& n) {
  return db_.Run("INSERT INTO networks(id, name, salt, hash) VALUES(?, ?, ?, ?)",
                 {n.id, n.name, n.salt, n.hash});
}

Error Store::Tx::DeleteNetwork(const std::string& id) {
  return db_.Run("DELETE FROM networks WHERE id = ?", {id});
}

Error Store::Tx::RenameNetwork(const std::string& id, const std::string& name) {
  return db_.Run("UPDATE networks SET name = ? WHERE id = ?", {name, id});
}

Error Store::Tx::SetPassword(const std::string& id, const core::Bytes& salt,
                             const core::Bytes& hash) {
  return db_.Run("UPDATE networks SET salt = ?, hash = ? WHERE id = ?", {salt, hash, id});
}

Result<std::vector<Member>> Store::Tx::Members(const std::string& network_id) {
  auto s = db_.Prepare(
      "SELECT m.device_id, m.role, d.name, ifnull(d.ip, '') FROM members m "
      "JOIN devices d ON d.id = m.device_id WHERE m.network_id = ? ORDER BY m.joined, m.rowid",
      {network_id});
  if (!s) return s.error();
  std::vector<Member> out;
  for (;;) {
    auto has = s->Step();
    if (!has) return has.error();
    if (!*has) return out;
    out.push_back({s->Text(0), s->Text(1), s->Text(2), s->Text(3)});
  }
}

Result<std::optional<std::string>> Store::Tx::Role(const std::string& network_id,
                                                   const std::string& device_id) {
  return one<std::string>(
      db_.Prepare("SELECT role FROM members WHERE network_id = ? AND device_id = ?",
                  {network_id, device_id}),
      [](const Statement& s) { return s.Text(0); });
}

Error Store::Tx::AddMember(const std::string& network_id, const std::string& device_id,
                           std::string_view role) {
  return db_.Run(
      "INSERT INTO members(network_id, device_id, role, joined) "
      "VALUES(?, ?, ?, (SELECT ifnull(max(joined), 0) + 1 FROM members))",
      {network_id, device_id, std::string(role)});
}

Error Store::Tx::RemoveMember(const std::string& network_id, const std::string& device_id) {
  return db_.Run("DELETE FROM members WHERE network_id = ? AND device_id = ?",
                 {network_id, device_id});
}

Error Store::Tx::SetRole(const std::string& network_id, const std::string& device_id,
                         std::string_view role) {
  return db_.Run("UPDATE members SET role = ? WHERE network_id = ? AND device_id = ?",
                 {std::string(role), network_id, device_id});
}

Result<std::vector<Membership>> Store::Tx::NetworksOf(const std::string& device_id) {
  auto s = db_.Prepare(
      "SELECT n.id, n.name, n.salt, n.hash, m.role, "
      "(SELECT count(*) FROM members c WHERE c.network_id = n.id) "
      "FROM members m JOIN networks n ON n.id = m.network_id WHERE m.device_id = ? "
      "ORDER BY m.joined, m.rowid",
      {device_id});
  if (!s) return s.error();
  std::vector<Membership> out;
  for (;;) {
    auto has = s->Step();
    if (!has) return has.error();
    if (!*has) return out;
    out.push_back({network_row(*s), s->Text(4), s->Int(5)});
  }
}

Result<std::int64_t> Store::Tx::MemberCount(const std::string& network_id) {
  return count(db_.Prepare("SELECT count(*) FROM members WHERE network_id = ?", {network_id}));
}

}  // namespace velmor::coordinator
