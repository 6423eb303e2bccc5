// Every persisted file survives its writer being killed (SIGKILL) at any moment: a thousand
// writes of each file, the writer killed again and again at random moments and started again
// from where it was. After every kill the file must read back, with the same code the product
// reads it with, as the last write that completed or the one under way; never torn, never lost.
//
// Writers: the product's own write code in a small program for each file (preferences, identity,
// allocation, directory cache, coordinator database), velmorctl writing the preferences, and the
// agent writing the preferences and its identity for control operations.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "agent/control_records.h"
#include "agent/remote.h"
#include "coordinator_server.h"
#include "fault_files.h"
#include "process.h"
#include "wait.h"

namespace velmor::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integration::Child;

constexpr long kWrites = 1000;

// A fixed seed: the same delays on every run (where they land still depends on the machine).
std::mt19937& rng() {
  static std::mt19937 r(20261215);
  return r;
}

std::chrono::milliseconds randomDelay(int lowMs, int highMs) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(lowMs, highMs)(rng()));
}

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-faults-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The kills must come while the writer writes, not while the program is still starting.
void waitReady(Child& writer, const std::string& outPath) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (integration::readText(outPath).find("ready\n") == std::string::npos && writer.running() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
}

// The lines a writer printed, each "N[ extra]"; only whole lines count.
std::vector<std::pair<long, std::string>> acknowledged(const std::string& outPath) {
  std::vector<std::pair<long, std::string>> out;
  const std::string text = integration::readText(outPath);
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    std::istringstream line(text.substr(start, nl - start));
    long n = 0;
    std::string extra;
    if (line >> n) {
      line >> extra;
      out.emplace_back(n, extra);
    }
    start = nl + 1;
  }
  return out;
}

// Files the writers left beside the target: temporary files of writes that a kill interrupted.
std::size_t leftovers(const std::string& dir, const std::set<std::string>& targets) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && !targets.contains(name) && name.find(".lock") == std::string::npos &&
        name != "machine.secret" && name.find("coordinator.db") == std::string::npos)
      ++n;
  }
  return n;
}

struct Tally {
  int kills = 0;       // writers killed while still writing
  int caughtLate = 0;  // kills after a write landed but before it was reported
};

// Runs the writer of kind until kWrites writes have landed, killing it after a random moment
// each time; after every kill, check(acked) reads the file and returns the write it holds. A
// write that landed but was not reported yet counts as done: the next writer goes on after it.
Tally killRepeatedly(const std::string& kind, const std::string& dir,
                     const std::function<long(long acked)>& check) {
  Tally t;
  long acked = 0;
  for (int run = 0; acked < kWrites; ++run) {
    const std::string out = dir + "/../" + kind + "-" + std::to_string(run) + ".out";
    const std::string err = dir + "/../" + kind + "-" + std::to_string(run) + ".err";
    Child writer;
    EXPECT_FALSE(writer.start({VELMOR_FAULT_WRITER, kind, dir, std::to_string(acked + 1),
                               std::to_string(kWrites - acked)},
                              out, err));
    waitReady(writer, out);
    std::this_thread::sleep_for(randomDelay(0, 50));
    const bool finished = !writer.running();
    const int status = writer.stop(SIGKILL);
    if (finished) {
      EXPECT_EQ(status, 0) << integration::readText(err);
    }
    if (!finished) ++t.kills;
    const auto lines = acknowledged(out);
    if (!lines.empty()) acked = lines.back().first;
    const long held = check(acked);
    if (::testing::Test::HasFailure()) break;
    if (held == acked + 1) ++t.caughtLate;
    acked = std::max(acked, held);
    fs::remove(out);
    fs::remove(err);
  }
  return t;
}

void report(const std::string& what, const Tally& t, std::size_t leftoverFiles,
            const char* unit = "writes") {
  std::printf(
      "[ figures  ] %s: %ld %s, %d kills, %d after the write landed, %zu temporary "
      "files left by kills\n",
      what.c_str(), kWrites, unit, t.kills, t.caughtLate, leftoverFiles);
}

struct NumberedFile {
  std::string kind;
  std::function<core::Result<long>(const std::string& dir)> version;
  std::set<std::string> targets;  // the file names the writer keeps
};

TEST(KillWriters, EveryNumberedFileIsTheLastWriteOrTheOneUnderWay) {
  const std::vector<NumberedFile> files = {
      {"preferences", preferencesVersion, {"preferences.json"}},
      {"allocation", allocationVersion, {"server-directory.json.allocation"}},
      {"directory", directoryVersion, {"server-directory.json"}},
      {"database", databaseVersion, {"coordinator.db"}},
  };
  for (const auto& f : files) {
    Scratch scratch;
    const std::string dir = scratch.path() + "/data";
    fs::create_directories(dir);
    Tally t = killRepeatedly(f.kind, dir, [&](long acked) -> long {
      auto v = f.version(dir);
      EXPECT_TRUE(v) << f.kind << " after write " << acked << ": " << v.error().text();
      if (!v) return acked;
      EXPECT_TRUE(*v == acked || *v == acked + 1)
          << f.kind << ": holds write " << *v << " after write " << acked << " was reported";
      return *v;
    });
    if (HasFailure()) return;
    report(f.kind, t, leftovers(dir, f.targets));
    // The next writer starts on what the kills left and writes normally.
    Child last;
    ASSERT_FALSE(last.start({VELMOR_FAULT_WRITER, f.kind, dir, std::to_string(kWrites + 1), "1"},
                            scratch.path() + "/last.out", scratch.path() + "/last.err"));
    ASSERT_TRUE(integration::waitUntil(60s, [&] { return !last.running(); }));
    EXPECT_EQ(last.exitStatus(), 0) << integration::readText(scratch.path() + "/last.err");
    auto v = f.version(dir);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, kWrites + 1) << f.kind;
  }
}

TEST(KillWriters, TheIdentityIsTheLastKeyOrTheOneUnderWay) {
  Scratch scratch;
  const std::string dir = scratch.path() + "/data";
  fs::create_directories(dir);
  std::map<long, std::string> ids;  // by write number
  std::set<std::string> seen;
  std::string current;
  Tally t;
  long acked = 0;
  for (int run = 0; acked < kWrites && !HasFailure(); ++run) {
    const std::string out = scratch.path() + "/identity.out";
    Child writer;
    ASSERT_FALSE(writer.start({VELMOR_FAULT_WRITER, "identity", dir, std::to_string(acked + 1),
                               std::to_string(kWrites - acked)},
                              out, scratch.path() + "/identity.err"));
    waitReady(writer, out);
    std::this_thread::sleep_for(randomDelay(0, 50));
    if (writer.running()) ++t.kills;
    writer.stop(SIGKILL);
    for (const auto& [n, id] : acknowledged(out)) {
      ids[n] = id;
      acked = n;
    }
    fs::remove(out);
    if (acked == 0) continue;  // no key written yet
    auto id = identityID(dir, dir);
    ASSERT_TRUE(id) << "after write " << acked << ": " << id.error().text();
    // The last reported key, or a new one that was written but not reported yet.
    const bool last = *id == ids[acked];
    const bool fresh = !seen.contains(*id) && *id != ids[acked];
    for (const auto& [n, known] : ids) seen.insert(known);
    EXPECT_TRUE(last || fresh) << "identity.dat holds an older key after write " << acked;
    if (fresh) ++t.caughtLate;
  }
  report("identity", t, leftovers(dir, {"identity.dat"}));
}

// velmorctl writes the preferences itself (as the desktop program does); each run is one write,
// killed at a random moment or left to finish.
TEST(KillWriters, VelmorctlKilledWhileSavingSettings) {
  Scratch scratch;
  const std::string root = scratch.path() + "/root";
  fs::create_directories(root);
  // velmorctl refuses to store a name while no server is stored: the first settings, as "w0".
  auto first =
      integration::runProgram({integration::programPath("velmorctl"), "--data-root", root,
                               "settings", "set", "--server", "127.0.0.1:7443", "--name", "w0"});
  ASSERT_TRUE(first.ok()) << first.describe();
  Tally t;
  long acked = 0;
  for (long n = 1; n <= kWrites && !HasFailure(); ++n) {
    Child ctl;
    ASSERT_FALSE(ctl.start({integration::programPath("velmorctl"), "--data-root", root, "settings",
                            "set", "--name", "w" + std::to_string(n)},
                           scratch.path() + "/ctl.out", scratch.path() + "/ctl.err"));
    // Every tenth run finishes; the others are killed somewhere in their life.
    if (n % 10 == 0) {
      ASSERT_TRUE(integration::waitUntil(60s, [&] { return !ctl.running(); }));
    } else {
      std::this_thread::sleep_for(randomDelay(0, 40));
    }
    const bool finished = !ctl.running();
    const int status = ctl.stop(SIGKILL);
    if (finished) {
      ASSERT_EQ(status, 0) << integration::readText(scratch.path() + "/ctl.err");
    } else {
      ++t.kills;
    }
    auto v = preferencesVersion(root);
    ASSERT_TRUE(v) << "after run " << n << ": " << v.error().text();
    if (finished) {
      EXPECT_EQ(*v, n);
    } else {
      EXPECT_TRUE(*v == acked || *v == n) << "holds " << *v << " after run " << n;
      if (*v == n) ++t.caughtLate;
    }
    acked = *v;
  }
  report("preferences by velmorctl", t, leftovers(root, {"preferences.json"}),
         "runs (one write each, every tenth left to finish)");
}

// The agent writes the preferences for "start" and "stop", and the preferences and a new
// identity for "new-ip". A client keeps asking for those operations while the agent is killed at
// random moments and started again, until a thousand operations were answered.
class AgentUnderKills {
 public:
  explicit AgentUnderKills(std::string root) : root_(std::move(root)) {}
  ~AgentUnderKills() { agent_.stop(SIGKILL); }

  core::Error start() {
    const std::string log = root_ + "/../agent.log";
    if (auto e = agent_.start({integration::programPath("agent"), "-data-root", root_}, log, log))
      return e;
    const bool up = integration::waitUntil(
        60s, [&] { return !call(agent::kOpState).error || !agent_.running(); });
    if (!up || !agent_.running())
      return core::Error::New("the agent did not answer: " +
                              integration::tail(integration::readText(log)));
    return {};
  }
  void kill() { agent_.stop(SIGKILL); }

  agent::ControlResult call(std::string_view op) const {
    agent::Remote remote([root = root_] { return root + "/Orvantis/device/control.json"; });
    agent::Request req;
    req.Op = std::string(op);
    return remote.exchangeContext(core::Context().WithTimeout(20s), req);
  }

 private:
  std::string root_;
  Child agent_;
};

TEST(KillWriters, AgentKilledWhileItSavesPreferencesAndIdentity) {
  Scratch scratch;
  const std::string root = scratch.path() + "/root";
  fs::create_directories(root);
  // "start" needs a deployment and a server to turn to: one where nothing listens, so the engine
  // only ever waits to reconnect and never gets as far as the adapter.
  const std::string server = scratch.path() + "/server";
  auto init = integration::runProgram(
      {integration::programPath("coordinator"), "init", server, "--listen", "127.0.0.1:9"});
  ASSERT_TRUE(init.ok()) << init.describe();
  fs::create_directories(root + "/Orvantis");
  fs::copy_file(server + "/deployment.json", root + "/Orvantis/deployment.json");
  fs::permissions(root + "/Orvantis/deployment.json",
                  fs::perms::owner_read | fs::perms::owner_write);
  auto set =
      integration::runProgram({integration::programPath("velmorctl"), "--data-root", root,
                               "settings", "set", "--server", "127.0.0.1:9", "--name", "vm"});
  ASSERT_TRUE(set.ok()) << set.describe();
  AgentUnderKills agent(root);
  ASSERT_FALSE(agent.start());

  // What the preferences may say: after the last answered operation, or after the one asked.
  std::mutex mu;
  std::pair<bool, bool> allowed = {false, false};  // before and after the operation under way
  std::atomic<long> answered{0};
  std::atomic<bool> done{false};
  std::thread client([&] {
    const std::string_view ops[] = {agent::kOpStop, agent::kOpStart, agent::kOpNewIP};
    bool disabled = false;
    for (long i = 0; !done; ++i) {
      const std::string_view op = ops[i % 3];
      const bool next = op == agent::kOpStop ? true : op == agent::kOpStart ? false : disabled;
      {
        std::lock_guard lock(mu);
        allowed = {disabled, next};
      }
      if (!agent.call(op).error) {
        disabled = next;
        ++answered;
      } else {
        --i;  // the agent is down; ask the same again
        std::this_thread::sleep_for(10ms);
      }
    }
  });

  Tally t;
  while (answered < kWrites && !HasFailure()) {
    std::this_thread::sleep_for(randomDelay(20, 300));
    std::pair<bool, bool> mayBe;
    {
      std::lock_guard lock(mu);
      agent.kill();
      mayBe = allowed;
    }
    ++t.kills;
    auto prefs = preferencesDisabled(root);
    ASSERT_TRUE(prefs) << prefs.error().text();
    EXPECT_TRUE(*prefs == mayBe.first || *prefs == mayBe.second)
        << "after " << answered << " operations";
    if (mayBe.first != mayBe.second && *prefs == mayBe.second) ++t.caughtLate;
    auto id = identityID(root + "/Orvantis/device", root);
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_FALSE(agent.start()) << "after " << answered << " operations";
  }
  done = true;
  client.join();
  report("preferences and identity by the agent", t,
         leftovers(root, {"preferences.json", "identity.dat", "control.json"}),
         "answered operations (each saving the preferences, new-ip also a new identity)");
}

}  // namespace
}  // namespace velmor::faults
