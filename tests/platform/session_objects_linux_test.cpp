/*
 * Checks the Linux named session objects with real processes. SessionScope points XDG_RUNTIME_DIR
 * at a scratch folder for each mutex test, and StartChild forks children that open the same names.
 * The tests pin down the session folder's place and 0700 mode, and show that a symbolic link there
 * is refused. A mutex has one holder across processes and is freed when its owner goes, and events
 * can be signalled, unnamed and reused.
 */
#include "platform/session_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

// Points the session directory at a scratch folder for one test.
class SessionScope {
 public:
  SessionScope() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Keeps the old value, if any, so the destructor can restore it, or unset the variable when
    // there was none.
    if (old != nullptr) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  }
  ~SessionScope() {
    if (old_)
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  const testing::TempDir& dir() const { return tmp_; }

 private:
  testing::TempDir tmp_;
  std::optional<std::string> old_;
};

std::string uniqueName(std::string_view word) {
  // The process id keeps these names apart from those of any other process.
  return "Local\\" + std::string(word) + "." + std::to_string(::getpid());
}

TEST(SessionDirectory, APrivateFolderInTheRuntimeDirectory) {
  SessionScope session;
  auto dir = SessionDirectory();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, session.dir() / "velmor");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // Only the permission bits are compared: read, write and search for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SessionDirectory, ALinkInItsPlaceIsRefused) {
  SessionScope session;
  testing::TempDir elsewhere;
  // The link leads to a real directory, so the refusal comes from the link itself, and
  // NamedMutex::Create fails with it.
  std::filesystem::create_directory_symlink(elsewhere.path(), session.dir() / "velmor");
  EXPECT_FALSE(SessionDirectory());
  EXPECT_FALSE(NamedMutex::Create("Local\\VelmorInterfaceSupervisor"));
}

TEST(NamedMutex, OneHolderAtATime) {
  SessionScope session;
  auto first = NamedMutex::Create("Local\\VelmorInterfaceSupervisor");
  ASSERT_TRUE(first) << first.error().text();
  auto second = NamedMutex::Create("Local\\VelmorInterfaceSupervisor");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrAlreadyExists()));
  // Another name is another mutex.
  EXPECT_TRUE(NamedMutex::Create("Local\\OrvantisClient"));
  // Another process sees it held too.
  pid_t child = testing::StartChild([] {
    auto m = NamedMutex::Create("Local\\VelmorInterfaceSupervisor");
    // Exits 0 only for the ErrAlreadyExists refusal, so any other failure counts against the test.
    return !m && m.error().is(ErrAlreadyExists()) ? 0 : 1;
  });
  EXPECT_EQ(testing::WaitChild(child), 0);
  { auto released = std::move(*first); }
  // Moving first into a local that ends at once releases the hold, so the name can be taken again.
  EXPECT_TRUE(NamedMutex::Create("Local\\VelmorInterfaceSupervisor"));
}

TEST(NamedMutex, AStartedProgramDoesNotKeepItHeld) {
  SessionScope session;
  std::optional<NamedMutex> held;
  {
    auto m = NamedMutex::Create("Local\\OrvantisClient");
    ASSERT_TRUE(m);
    held.emplace(std::move(*m));
  }
  // The mutex is held while the program starts; freeing it and taking it again shows sleep kept no
  // hold of its own.
  auto sleeper = StartInterface("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  held.reset();
  EXPECT_TRUE(NamedMutex::Create("Local\\OrvantisClient"));
  ::kill(sleeper->process.pid(), SIGKILL);
  EXPECT_TRUE(*sleeper->process.Wait(std::chrono::seconds(10)));
}

TEST(NamedEvent, SignalledInOneProcessSeenInAnother) {
  const std::string name = uniqueName("Velmor.UI.Exit.test");
  auto event = NamedEvent::Create(name);
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_FALSE(event->Signalled());
  EXPECT_FALSE(NamedEvent::Create(name)) << "an existing event is not created twice";
  pid_t child = testing::StartChild([&] {
    auto opened = NamedEvent::Open(name);
    if (!opened) return 1;
    // Signal's result is true on failure, so exit 0 means the signal went through.
    return opened->Signal() ? 2 : 0;
  });
  ASSERT_EQ(testing::WaitChild(child), 0);
  EXPECT_TRUE(event->Signalled());
  EXPECT_FALSE(event->Signal()) << "signalling again changes nothing";
  EXPECT_TRUE(event->Signalled());
}

TEST(NamedEvent, HandlesOutliveTheRemovedName) {
  const std::string name = uniqueName("Velmor.UI.Exit.removed");
  auto created = NamedEvent::Create(name);
  ASSERT_TRUE(created);
  auto opened = NamedEvent::Open(name);
  ASSERT_TRUE(opened);
  // After RemoveName the name no longer opens, yet both handles still reach the same event, and
  // the name can be created afresh.
  opened->RemoveName();
  EXPECT_FALSE(NamedEvent::Open(name));
  ASSERT_FALSE(opened->Signal());
  EXPECT_TRUE(created->Signalled());
  EXPECT_TRUE(NamedEvent::Create(name)) << "the name is free again";
}

}  // namespace
}  // namespace velmor::platform
