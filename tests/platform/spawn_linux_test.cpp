// What a started program takes from its caller, one choice at a time: each script exits 0 when
// the program finds what the options promise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/unique_fd.h"
#include "platform/spawn.h"

namespace velmor::platform {
namespace {

int exitStatus(pid_t pid) {
  int status = 0;
  // Retries only when a signal cuts the wait short; a child that did not exit normally gives -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shell's signal mask line ("SigIgn:") holds SIGHUP (1) in its lowest bit.
constexpr const char* kHangupIgnored = "grep -q '^SigIgn:.*[13579bdf]$' /proc/$$/status";

struct SpawnCase {
  const char* name;
  SpawnOptions options;
  std::string script;
};

class SpawnTest : public ::testing::TestWithParam<SpawnCase> {};

TEST_P(SpawnTest, TheProgramFindsWhatWasAskedFor) {
  const auto& c = GetParam();
  // A caller that ignores SIGHUP, as one started under nohup does.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  // SIGHUP is ignored only around the Spawn call and restored right after, so the child inherits
  // the ignored state that ignored_signal_kept and every_signal_to_default test.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  auto pid = Spawn({"/bin/sh", "-c", c.script}, c.options);
  ::sigaction(SIGHUP, &before, nullptr);
  ASSERT_TRUE(pid) << pid.error().text();
  // Each script's exit code is its verdict; the script is printed when a case fails.
  EXPECT_EQ(exitStatus(*pid), 0) << c.script;
}

SpawnOptions newSession() {
  SpawnOptions o;
  o.newSession = true;
  return o;
}
SpawnOptions inRoot() {
  SpawnOptions o;
  o.directory = "/";
  return o;
}
SpawnOptions discarded() {
  SpawnOptions o;
  o.discardOutput = true;
  return o;
}
SpawnOptions everySignal() {
  SpawnOptions o;
  o.defaultEverySignal = true;
  return o;
}

// Each shell reads its own /proc entries. Field 6 of stat is its session id, which equals its pid
// only in a new session, and the fd links show where its standard streams lead. A SigIgn mask
// ending in an odd hex digit has SIGHUP ignored, so a mask ending in 1 matches and one ending in 0
// does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnTest,
    ::testing::Values(
        SpawnCase{"input_from_null", {}, "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"},
        SpawnCase{"same_session", {}, "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" != $$ ]"},
        SpawnCase{"new_session", newSession(), "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]"},
        SpawnCase{"given_directory", inRoot(), "[ \"$(pwd)\" = / ]"},
        SpawnCase{"output_discarded", discarded(),
                  "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
                  "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]"},
        SpawnCase{"ignored_signal_kept", {}, kHangupIgnored},
        SpawnCase{"every_signal_to_default", everySignal(), std::string("! ") + kHangupIgnored}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Spawn, OutputAndErrorGoToTheGivenDescriptor) {
  int fds[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; only outputFd is handed over.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  SpawnOptions options;
  options.outputFd = writeEnd.get();
  auto pid = Spawn({"/bin/sh", "-c", "echo out; echo err >&2"}, options);
  // The parent drops its write end at once; otherwise read would never see end of file after the
  // child exits.
  writeEnd.reset();
  ASSERT_TRUE(pid) << pid.error().text();
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(exitStatus(*pid), 0);
  EXPECT_EQ(got, "out\nerr\n");
}

TEST(Spawn, AMissingProgramIsASystemError) {
  auto pid = Spawn({"/nonexistent/velmor-tool"}, {});
  ASSERT_FALSE(pid);
  // Spawn's message puts start and the path before the system's text, unlike Run's path-first
  // form.
  EXPECT_EQ(pid.error().text(), "start /nonexistent/velmor-tool: No such file or directory");
  EXPECT_TRUE(pid.error().has_code(ENOENT));
}

}  // namespace
}  // namespace velmor::platform
