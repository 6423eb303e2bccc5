// Several servers over one store at once (each with a connection of its own, as separate
// processes have): whatever the interleaving, no address is lost or given twice and every rule
// about names, limits and roles holds, because the database enforces them.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "coordinator/actions.h"
#include "fixture.h"
#include "protocol/refusal.h"

namespace velmor::coordinator::testing {
namespace {

constexpr int kServers = 3;

// Runs every task at the same moment, each on its own thread, and waits for all of them.
void together(const std::vector<std::function<void()>>& tasks) {
  std::barrier start(static_cast<std::ptrdiff_t>(tasks.size()));
  std::vector<std::thread> threads;
  for (const auto& t : tasks)
    threads.emplace_back([&start, &t] {
      start.arrive_and_wait();
      t();
    });
  for (auto& t : threads) t.join();
}

class ConcurrentServers : public CoordinatorTest {
 protected:
  // A store per server, all over the test's one database.
  std::vector<std::unique_ptr<Store>> stores() {
    std::vector<std::unique_ptr<Store>> out;
    for (int i = 0; i < kServers; ++i) {
      auto s = Store::Open(store_config_);
      EXPECT_TRUE(s) << s.error().text();
      if (s) out.push_back(std::move(*s));
    }
    return out;
  }

  void saveDevices(Store& store, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_FALSE(store.Atomically([&](Store::Tx& tx) {
        return tx.SaveDevice({device(i), core::Bytes(32, 1), device(i), ""});
      }));
  }
  static std::string device(int i) { return "d" + std::to_string(i); }

  static std::map<std::string, std::string> roles(Store& store, const std::string& network) {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(store.Atomically([&](Store::Tx& tx) -> core::Error {
      auto members = tx.Members(network);
      if (!members) return members.error();
      out.clear();
      for (const auto& m : *members) out[m.device_id] = m.role;
      return {};
    }));
    return out;
  }

  static std::string networkID(Store& store, const std::string& name) {
    std::string id;
    EXPECT_FALSE(store.Atomically([&](Store::Tx& tx) -> core::Error {
      auto n = tx.NetworkByName(name);
      if (!n) return n.error();
      id = *n ? (*n)->id : "";
      return {};
    }));
    return id;
  }
};

TEST_F(ConcurrentServers, LoginsOnThreeServersNeverShareOrLoseAnAddress) {
  constexpr int kPool = 24, kDevices = 36, kDialersPerServer = 3;
  settings_.session.pool.last = settings_.session.pool.first + kPool - 1;  // 10.204.0.1–.24
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < kServers; ++i)
    servers.push_back(std::make_unique<Server>(store_config_, settings_));
  std::vector<Login> logins;
  for (int i = 0; i < kDevices; ++i) logins.push_back(login("pc" + std::to_string(i)));

  std::vector<Client> clients(kDevices);
  std::vector<std::function<void()>> dialers;
  constexpr int kDialers = kServers * kDialersPerServer;
  for (int d = 0; d < kDialers; ++d)
    dialers.push_back([&, d] {
      for (int i = d; i < kDevices; i += kDialers)
        clients[i] = Connect(servers[d % kServers]->address(), logins[i]);
    });
  together(dialers);

  std::map<std::string, int> holder;
  int accepted = 0;
  for (int i = 0; i < kDevices; ++i) {
    if (clients[i].refusal.empty()) {
      ++accepted;
      EXPECT_TRUE(settings_.session.pool.Contains(clients[i].info.IP)) << clients[i].info.IP;
      auto [it, fresh] = holder.emplace(clients[i].info.IP, i);
      EXPECT_TRUE(fresh) << clients[i].info.IP << " went to devices " << it->second << " and " << i;
    } else {
      EXPECT_EQ(clients[i].refusal, protocol::RefusalText(protocol::Refusal::noAddresses)) << i;
    }
  }
  EXPECT_EQ(accepted, kPool) << "every address of the pool is used, none twice";

  // Each device comes back on another server with its receipt and finds its address there.
  for (int i = 0; i < kDevices; ++i) {
    if (!clients[i].refusal.empty()) continue;
    clients[i].wire->Close();
    Login back = logins[i];
    back.receipt = clients[i].info.Allocation;
    Client again = Connect(servers[(i + 1) % kServers]->address(), back);
    ASSERT_EQ(again.refusal, "") << i;
    EXPECT_EQ(again.info.IP, clients[i].info.IP) << i;
  }
}

TEST_F(ConcurrentServers, OneNameOneOwnerAndTheMemberLimitWhateverTheOrder) {
  auto s = stores();
  ASSERT_EQ(s.size(), std::size_t(kServers));
  constexpr int kDevices = 16;
  saveDevices(*s[0], kDevices);
  Limits limits;
  limits.members_per_network = 5;

  // Three servers create the same name at once: one network, one owner.
  std::vector<protocol::ActionResult> created(kServers);
  std::vector<std::function<void()>> creates;
  for (int i = 0; i < kServers; ++i)
    creates.push_back([&, i] {
      auto r = ApplyAction(*s[i], limits, device(i), {1, "create", "", "lan", "password1", ""});
      ASSERT_TRUE(r) << r.error().text();
      created[i] = r->result;
    });
  together(creates);
  int made = 0;
  for (const auto& r : created) {
    if (r.Error.empty())
      ++made;
    else
      EXPECT_EQ(r.Error, "Сеть с таким названием уже существует");
  }
  EXPECT_EQ(made, 1);
  const std::string net = networkID(*s[0], "lan");
  ASSERT_FALSE(net.empty());

  // Everyone else joins at once through all three: the limit of five members holds.
  std::vector<std::function<void()>> joins;
  for (int i = 0; i < kDevices; ++i)
    joins.push_back([&, i] {
      auto r =
          ApplyAction(*s[i % kServers], limits, device(i), {1, "join", "", "lan", "password1", ""});
      ASSERT_TRUE(r) << r.error().text();
    });
  together(joins);
  auto members = roles(*s[1], net);
  EXPECT_EQ(members.size(), 5u);
  int owners = 0;
  for (const auto& [id, role] : members) owners += role == "owner";
  EXPECT_EQ(owners, 1);
}

// The owner hands the network to a member while an admin on another server kicks that member,
// and the owner's grant of another member races the admin's revoke: whichever commits first,
// the network keeps exactly one owner, who is a member of it.
TEST_F(ConcurrentServers, RacingTransferAndKickLeaveExactlyOneOwner) {
  auto s = stores();
  ASSERT_EQ(s.size(), std::size_t(kServers));
  saveDevices(*s[0], 4);
  Limits limits;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "net" + std::to_string(round);
    ASSERT_EQ(
        ApplyAction(*s[0], limits, "d0", {1, "create", "", name, "password1", ""})->result.Error,
        "");
    for (const char* d : {"d1", "d2", "d3"})
      ASSERT_EQ(ApplyAction(*s[0], limits, d, {1, "join", "", name, "password1", ""})->result.Error,
                "");
    const std::string net = networkID(*s[0], name);
    ASSERT_EQ(ApplyAction(*s[0], limits, "d0", {1, "grant", net, "", "", "d1"})->result.Error, "");

    together({
        [&] {
          ASSERT_TRUE(ApplyAction(*s[0], limits, "d0", {1, "transfer", net, "", "", "d2"}));
        },
        [&] {
          ASSERT_TRUE(ApplyAction(*s[1], limits, "d1", {1, "kick", net, "", "", "d2"}));
        },
        [&] {
          ASSERT_TRUE(ApplyAction(*s[2], limits, "d1", {1, "revoke", net, "", "", "d3"}));
        },
    });
    auto members = roles(*s[2], net);
    int owners = 0;
    for (const auto& [id, role] : members) owners += role == "owner";
    EXPECT_EQ(owners, 1) << "round " << round << ": " << ::testing::PrintToString(members);
    if (members.count("d2")) {
      EXPECT_EQ(members["d2"], "owner") << "kept only by becoming the owner";
    } else {
      EXPECT_EQ(members["d0"], "owner") << "kicked before the transfer, which then failed";
    }
  }
}

}  // namespace
}  // namespace velmor::coordinator::testing
