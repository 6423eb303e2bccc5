// Several real processes sharing one preferences file: writers serialise through the byte lock
// and lose no update, a reader never sees anything but a whole old or new file, and a writer
// gives up with "settings are busy: " when another process holds the lock for more than 5 s.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "preferences_fixture.h"
#include "settings/preferences.h"
#include "settings/preferences_lock.h"
#include "support/child_process.h"

namespace velmor::settings {
namespace {

using PreferencesProcessTest = PreferencesFixture;

constexpr int kWriters = 4;
constexpr int kUpdatesPerWriter = 25;
constexpr const char* kCountPrefix = "count-";

int count_of(const Preferences& p) {
  if (p.Name.rfind(kCountPrefix, 0) != 0) return -1;
  return std::stoi(p.Name.substr(std::string(kCountPrefix).size()));
}

// One writer process: kUpdatesPerWriter read-increment-save cycles. Each also marks LastIP with
// its own number, so the file changes shape as well as value.
int run_writer(int id) {
  for (int i = 0; i < kUpdatesPerWriter; ++i) {
    auto [prefs, err] = UpdatePreferences([id](Preferences& p) {
      int n = count_of(p);
      if (n < 0) return core::Error::New("counter lost: " + p.Name);
      p.Name = kCountPrefix + std::to_string(n + 1);
      p.LastIP = "10.204.0." + std::to_string(id + 1);
      p.Proxy.Password = "pw-" + std::to_string(n + 1);
      return core::Error();
    });
    if (err) return 1;
  }
  return 0;
}

bool stop_requested(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The reader process: reads and parses the file continuously until the parent closes the stop
// pipe. Every read must decode, and the counter may only grow.
int run_reader(int stop_fd, velmor::testing::Pipe& report) {
  int last = 0, reads = 0;
  while (!stop_requested(stop_fd)) {
    auto [prefs, err] = ReadPreferences();
    if (err) {
      report.Write("read error: " + err.text());
      return 1;
    }
    int n = count_of(prefs);
    if (n < last || (n > 0 && prefs.Proxy.Password != "pw-" + std::to_string(n))) {
      report.Write("went back or mixed: " + core::json::Encode(prefs));
      return 1;
    }
    last = n;
    ++reads;
  }
  report.Write("reads " + std::to_string(reads));
  return 0;
}

TEST_F(PreferencesProcessTest, ConcurrentWritersLoseNoUpdateAndReadersSeeWholeFiles) {
  auto [initial, init_err] = UpdatePreferences([](Preferences& p) {
    p.Name = std::string(kCountPrefix) + "0";
    return core::Error();
  });
  ASSERT_FALSE(init_err) << init_err.text();

  velmor::testing::Pipe stop;
  velmor::testing::Pipe report;
  pid_t reader = velmor::testing::StartChild([&] {
    stop.CloseWrite();
    return run_reader(stop.read_fd(), report);
  });
  ASSERT_GT(reader, 0);
  report.CloseWrite();

  velmor::testing::Gate gate;
  std::vector<pid_t> writers;
  for (int id = 0; id < kWriters; ++id) {
    writers.push_back(velmor::testing::StartChild([&, id] {
      gate.Wait();
      return run_writer(id);
    }));
    ASSERT_GT(writers.back(), 0);
  }
  gate.Open();
  for (pid_t w : writers) EXPECT_EQ(velmor::testing::WaitChild(w), 0);

  stop.CloseWrite();
  std::string reader_report = report.ReadAll();
  EXPECT_EQ(velmor::testing::WaitChild(reader), 0) << reader_report;
  EXPECT_EQ(reader_report.rfind("reads ", 0), 0u) << reader_report;
  RecordProperty("reader", reader_report);

  auto [last, err] = ReadPreferences();
  ASSERT_FALSE(err);
  EXPECT_EQ(count_of(last), kWriters * kUpdatesPerWriter);
  EXPECT_EQ(last.Proxy.Password, "pw-" + std::to_string(kWriters * kUpdatesPerWriter));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PreferencesProcessTest, WriterGivesUpWhenAnotherProcessHoldsTheLock) {
  ASSERT_FALSE(core::MakeDirectories(DeviceDir(), 0700));
  velmor::testing::Pipe locked;
  velmor::testing::Pipe release;
  pid_t holder = velmor::testing::StartChild([&] {
    release.CloseWrite();
    auto lock = PreferencesLock::Acquire(prefPath() + ".lock");
    locked.Write(lock ? "locked" : lock.error().text());
    locked.CloseWrite();
    release.ReadAll();  // until the parent closes its end
    return lock ? 0 : 1;
  });
  ASSERT_GT(holder, 0);
  locked.CloseWrite();
  release.CloseRead();
  ASSERT_EQ(locked.ReadAll(), "locked");

  bool called = false;
  auto [prefs, err] = UpdatePreferences([&](Preferences&) {
    called = true;
    return core::Error();
  });
  release.CloseWrite();
  EXPECT_EQ(velmor::testing::WaitChild(holder), 0);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "settings are busy: lock " + prefPath() + ".lock: Resource temporarily unavailable");
  EXPECT_TRUE(err.has_code(EAGAIN));
  EXPECT_FALSE(called);
  EXPECT_EQ(core::json::Encode(prefs), core::json::Encode(Preferences{}));

  // Once the holder is gone the next writer gets through.
  auto [after, after_err] = UpdatePreferences([](Preferences& p) {
    p.Name = "free";
    return core::Error();
  });
  EXPECT_FALSE(after_err);
}

TEST_F(PreferencesProcessTest, WriterWaitsForAnotherProcess) {
  ASSERT_FALSE(core::MakeDirectories(DeviceDir(), 0700));
  velmor::testing::Pipe locked;
  pid_t holder = velmor::testing::StartChild([&] {
    auto lock = PreferencesLock::Acquire(prefPath() + ".lock");
    locked.Write("locked");
    locked.CloseWrite();
    ::usleep(300 * 1000);
    return lock ? 0 : 1;
  });
  ASSERT_GT(holder, 0);
  locked.CloseWrite();
  ASSERT_EQ(locked.ReadAll(), "locked");
  auto [prefs, err] = UpdatePreferences([](Preferences& p) {
    p.Name = "waited";
    return core::Error();
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(velmor::testing::WaitChild(holder), 0);
  EXPECT_EQ(ReadPreferences().preferences.Name, "waited");
}

}  // namespace
}  // namespace velmor::settings
