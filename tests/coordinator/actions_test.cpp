/*
 * Tests of ApplyAction, the coordinator's handler for network operations (create, join, grant,
 * kick, revoke, transfer, delete, leave, rename, password), run against a store in a fresh
 * temporary folder. The fixture saves four devices, alice, bob, carol and dave. run sends one
 * action as a given device and keeps the whole outcome in last_, create makes a network and reads
 * its id back, and role reads a device's role. Each table runs its cases in order against the same
 * store, so every case depends on the state left by the cases above it. Refusals arrive as text in
 * the result's Error, not as a failed call.
 */
#include "coordinator/actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store_choice.h"

namespace velmor::coordinator {
namespace {

// Three devices in a fresh store: the table below runs commands as one of them.
class ActionsTest : public ::testing::Test {
 protected:
  // The folder is made before the store check so that TearDown still has something to remove when
  // the test is skipped.
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-actions-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A non-empty text means the store chosen for the tests cannot run here, so the test is
    // skipped with that reason instead of failing.
    if (auto missing = testing::StoreMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto config = testing::TestStoreConfig(dir_);
    ASSERT_TRUE(config) << config.error().text();
    auto store = Store::Open(*config);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    // Each device is saved in its own transaction with a fixed 32-byte value and the name
    // "<id>-pc". Atomically returns an error that is empty on success, hence ASSERT_FALSE.
    for (std::string id : {"alice", "bob", "carol", "dave"})
      ASSERT_FALSE(store_->Atomically([&](Store::Tx& tx) {
        return tx.SaveDevice({id, core::Bytes(32, 1), id + "-pc", ""});
      }));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The action's fields are sequence number, operation, network id, name, password and target. A
  // refusal still counts as a successful call, so out must hold a value, and last_ keeps the full
  // outcome so tests can inspect `affected` afterwards.
  protocol::ActionResult run(const std::string& actor, protocol::Action a) {
    auto out = ApplyAction(*store_, limits_, actor, a);
    EXPECT_TRUE(out) << out.error().text();
    last_ = *out;
    return out->result;
  }

  // Every network is made with the password "password1", which the later joins rely on. The id is
  // looked up by name and dereferenced unchecked, so the create is expected to have succeeded.
  std::string create(const std::string& owner, const std::string& name) {
    EXPECT_EQ(run(owner, {1, "create", "", name, "password1", ""}).Error, "");
    std::string id;
    (void)store_->Atomically([&](Store::Tx& tx) -> core::Error {
      id = (*tx.NetworkByName(name))->id;
      return {};
    });
    return id;
  }

  // "-" stands for no membership, so a kicked or never-joined device compares equal to "-".
  std::string role(const std::string& net, const std::string& device) {
    std::string r = "-";
    (void)store_->Atomically([&](Store::Tx& tx) -> core::Error {
      if (auto x = *tx.Role(net, device)) r = *x;
      return {};
    });
    return r;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  Limits limits_;
  ActionOutcome last_;
};

TEST_F(ActionsTest, CreateJoinAndTheirRefusals) {
  // The sequence number sent, 7, comes back unchanged in the result.
  auto r = run("alice", {7, "create", "", "home", "password1", ""});
  EXPECT_EQ(r.Seq, 7u);
  EXPECT_EQ(r.Message, "Готово");
  EXPECT_EQ(r.Error, "");
  struct Case {
    std::string actor, op, name, password, error;
  };
  // The length rule is 1–64 bytes for a name and 8–128 for a password: an empty name, a 65-byte
  // name, the 5-byte "short" and a 129-byte password all get the same refusal. Joins go by name
  // with an empty network id.
  for (const auto& c : std::vector<Case>{
           {"bob", "create", "", "password1", "Название: 1–64 байта; пароль: 8–128 байт"},
           {"bob", "create", std::string(65, 'x'), "password1",
            "Название: 1–64 байта; пароль: 8–128 байт"},
           {"bob", "create", "x", "short", "Название: 1–64 байта; пароль: 8–128 байт"},
           {"bob", "create", "x", std::string(129, 'p'),
            "Название: 1–64 байта; пароль: 8–128 байт"},
           {"bob", "create", "home", "password1", "Сеть с таким названием уже существует"},
           {"bob", "join", "nowhere", "password1", "Сеть не найдена"},
           {"bob", "join", "home", "password2", "Неверный пароль сети"},
           {"alice", "join", "home", "password1", "Вы уже участник этой сети"},
           {"bob", "join", "home", "password1", ""},
       }) {
    EXPECT_EQ(run(c.actor, {1, c.op, "", c.name, c.password, ""}).Error, c.error)
        << c.actor << " " << c.op << " " << c.name;
  }
  // Only the last case succeeded, bob's join, and it touches both members of "home".
  EXPECT_EQ(last_.affected, (std::set<std::string>{"alice", "bob"}));
}

// Worked limits: alice owns a and b, so her third network breaks the two-per-device limit. a then
// holds alice plus four joiners, five in all, so frank is refused. bob is in a and b, so c, the
// third network overall, is refused to him. dave belongs only to a, yet his create fails on the
// total of three networks.
TEST_F(ActionsTest, LimitsOfNetworksAndMembersShowInTheirRefusals) {
  limits_.members_per_network = 5;
  limits_.networks_per_device = 2;
  limits_.networks_total = 3;
  for (std::string id : {"erin", "frank"})
    ASSERT_FALSE(store_->Atomically([&](Store::Tx& tx) {
      return tx.SaveDevice({id, core::Bytes(32, 1), id + "-pc", ""});
    }));
  create("alice", "a");
  create("alice", "b");
  EXPECT_EQ(run("alice", {1, "create", "", "c", "password1", ""}).Error,
            "Не более 2 сетей на устройстве");
  for (std::string member : {"bob", "carol", "dave", "erin"})
    EXPECT_EQ(run(member, {1, "join", "", "a", "password1", ""}).Error, "") << member;
  EXPECT_EQ(run("frank", {1, "join", "", "a", "password1", ""}).Error, "В сети уже 5 компьютеров");
  EXPECT_EQ(run("bob", {1, "join", "", "b", "password1", ""}).Error, "");
  create("carol", "c");
  EXPECT_EQ(run("bob", {1, "join", "", "c", "password1", ""}).Error,
            "Не более 2 сетей на устройстве");
  EXPECT_EQ(run("dave", {1, "create", "", "d", "password1", ""}).Error,
            "Достигнут лимит сетей на сервере");
}

// alice owns "home", and bob and carol are plain members until alice grants bob admin in the fifth
// case. The later cases test what an admin may not do to the owner. dave, who is no member, is
// told the network is not found.
TEST_F(ActionsTest, RolesDecideWhoMayDoWhat) {
  std::string net = create("alice", "home");
  run("bob", {1, "join", "", "home", "password1", ""});
  run("carol", {1, "join", "", "home", "password1", ""});
  struct Case {
    std::string actor, op, target, error;
  };
  for (const auto& c : std::vector<Case>{
           {"bob", "grant", "carol", "Недостаточно прав администратора сети"},
           {"alice", "grant", "alice", "Выберите другой компьютер"},
           {"alice", "grant", "nobody", "Устройство не найдено"},
           {"alice", "grant", "dave", "Компьютер не найден в сети"},
           {"alice", "grant", "bob", ""},
           {"bob", "kick", "alice", "Нельзя изменить права или удалить владельца"},
           {"bob", "revoke", "alice", "Нельзя изменить права или удалить владельца"},
           {"bob", "transfer", "carol", "Передать владение может только владелец"},
           {"alice", "transfer", "alice", "Вы уже владелец"},
           {"bob", "delete", "", "Удалить сеть может только владелец"},
           {"alice", "leave", "", "Владелец должен удалить сеть или передать владение"},
           {"dave", "leave", "", "Сеть не найдена"},
           {"bob", "kick", "carol", ""},
           {"alice", "frobnicate", "", "Неизвестная операция"},
       }) {
    EXPECT_EQ(run(c.actor, {1, c.op, net, "", "", c.target}).Error, c.error)
        << c.actor << " " << c.op << " " << c.target;
  }
  EXPECT_EQ(role(net, "bob"), "admin");
  EXPECT_EQ(role(net, "carol"), "-") << "kicked";
  // `affected` here comes from the last case, the unknown operation.
  EXPECT_EQ(last_.affected.size(), 0u) << "a refusal affects nobody";
}

// After the transfer alice is only an admin, so she may leave. bob is then alone, so the delete
// affects only him, and the name can no longer be found.
TEST_F(ActionsTest, TransferMakesTheOldOwnerAdmin) {
  std::string net = create("alice", "home");
  run("bob", {1, "join", "", "home", "password1", ""});
  EXPECT_EQ(run("alice", {1, "transfer", net, "", "", "bob"}).Error, "");
  EXPECT_EQ(role(net, "bob"), "owner");
  EXPECT_EQ(role(net, "alice"), "admin");
  EXPECT_EQ(run("alice", {1, "leave", net, "", "", ""}).Error, "");
  EXPECT_EQ(run("bob", {1, "delete", net, "", "", ""}).Error, "");
  EXPECT_EQ(last_.affected, (std::set<std::string>{"bob"}));
  EXPECT_EQ(run("bob", {1, "join", "", "home", "password1", ""}).Error, "Сеть не найдена");
}

// carol is only a member. "work" is bob's network, so the name is taken, while renaming to its own
// current name is accepted. The final joins show that the new name and the new password both apply
// to joins by name.
TEST_F(ActionsTest, RenameAndPassword) {
  std::string net = create("alice", "home");
  create("bob", "work");
  run("carol", {1, "join", "", "home", "password1", ""});
  struct Case {
    std::string actor, op, name, password, error;
  };
  for (const auto& c : std::vector<Case>{
           {"carol", "rename", "den", "", "Недостаточно прав администратора сети"},
           {"alice", "rename", "", "", "Некорректное название"},
           {"alice", "rename", "work", "", "Название уже занято"},
           {"alice", "rename", "home", "", ""},
           {"alice", "rename", "den", "", ""},
           {"alice", "password", "", "short", "Пароль: 8–128 байт"},
           {"alice", "password", "", "newpassword", ""},
       }) {
    EXPECT_EQ(run(c.actor, {1, c.op, net, c.name, c.password, ""}).Error, c.error)
        << c.actor << " " << c.op;
  }
  EXPECT_EQ(run("dave", {1, "join", "", "den", "password1", ""}).Error, "Неверный пароль сети");
  EXPECT_EQ(run("dave", {1, "join", "", "den", "newpassword", ""}).Error, "");
}

TEST_F(ActionsTest, PasswordsAreStoredOnlyAsSaltedHashes) {
  create("alice", "home");
  create("bob", "work");
  // What the engine holds for each network: a salt and a hash, never the password.
  for (const std::string name : {"home", "work"})
    ASSERT_FALSE(store_->Atomically([&](Store::Tx& tx) -> core::Error {
      // The outer result fails only on a store error; the inner optional is empty when no network
      // has that name.
      auto n = tx.NetworkByName(name);
      if (!n) return n.error();
      EXPECT_TRUE(*n);
      if (!*n) return {};
      EXPECT_FALSE((*n)->salt.empty());
      for (const auto& column : {(*n)->salt, (*n)->hash})
        EXPECT_EQ(std::string(column.begin(), column.end()).find("password1"), std::string::npos);
      return {};
    }));
  // And the SQLite file with its log, byte by byte.
  std::filesystem::path db = dir_ + "/coordinator.db";
  // The database and its write-ahead log are skipped when absent, as with a store that keeps no
  // such file or a log already folded back into the database.
  for (const auto& file : {db, std::filesystem::path(dir_ + "/coordinator.db-wal")}) {
    if (!std::filesystem::exists(file)) continue;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("password1"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace velmor::coordinator
