// The client's command line, and the real program's exit status for arguments that are no
// option or an exit event that does not exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "args.h"

namespace velmor::client {
namespace {

// One command line, paired with the Options that parseArgs must return for it, or nullopt when the
// line must be refused.
struct ArgsCase {
  std::vector<std::string> args;
  std::optional<Options> parsed;
};

TEST(ClientArgs, EveryArgumentMustBeAnOption) {
  const std::string event = "Local\\Velmor.UI.Exit.0123456789abcdef0123456789abcdef";
  // Going by the field checks below, each Options is tray, supervise, then event name. --ui needs
  // the exit-event prefix but nothing after it, while an empty name, another prefix, an extra
  // word, a single dash, upper case or an empty argument is refused.
  const std::vector<ArgsCase> cases = {
      {{}, Options{}},
      {{"--tray"}, Options{true, false, ""}},
      {{"--supervise", "--tray"}, Options{true, true, ""}},
      {{"--ui=" + event}, Options{false, false, event}},
      {{"--ui=" + event, "--tray"}, Options{true, false, event}},
      {{"--ui=Local\\Velmor.UI.Exit."}, Options{false, false, "Local\\Velmor.UI.Exit."}},
      {{"--ui=Local\\Other.Event"}, std::nullopt},
      {{"--ui="}, std::nullopt},
      {{"--tray", "extra"}, std::nullopt},
      {{"-tray"}, std::nullopt},
      {{"--TRAY"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseArgs(c.args);
    // The assertion ends the test on a mismatch, so past the continue below, both got and c.parsed
    // hold values and may be dereferenced.
    ASSERT_EQ(got.has_value(), c.parsed.has_value()) << ::testing::PrintToString(c.args);
    if (!got) continue;
    EXPECT_EQ(got->tray, c.parsed->tray);
    EXPECT_EQ(got->supervise, c.parsed->supervise);
    EXPECT_EQ(got->eventName, c.parsed->eventName);
  }
}

struct ClientRun {
  int status = -1;
  std::string err;  // what it wrote to standard error
};

// Runs the built program with args, no display and scratch as the folder of its logs, as user
// uid when it is not -1; its exit status and standard error.
ClientRun runIn(const std::string& scratch, uid_t uid, const std::vector<std::string>& args) {
  // These two variables form the child's whole environment, so no display variable is set and
  // nothing else is inherited; logs and runtime files land in scratch.
  const std::string local = "LOCALAPPDATA=" + scratch;
  const std::string runtime = "XDG_RUNTIME_DIR=" + scratch;
  const std::string program = std::string(VELMOR_BINARY_DIR) + "/cmd/client/client";
  const std::string errPath = scratch + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error goes to a file that can be read after the child ends; exit 126 marks a
    // failure in the child's own setup, and 127 a failed execve.
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    // The group is changed before the user because a process that has given up root by setuid can
    // no longer change its group; the uid number also serves as the gid.
    if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* env[] = {const_cast<char*>(local.c_str()), const_cast<char*>(runtime.c_str()), nullptr};
    ::execve(program.c_str(), argv.data(), env);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ClientRun run;
  // A child ended by a signal reports -1, which no expected exit status matches.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errPath);
  // When the child never created the file, the stream fails to open and err stays empty.
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// runIn with a scratch folder of its own, open to every user, removed afterwards.
ClientRun runAs(uid_t uid, const std::vector<std::string>& args) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; on failure the
  // default ClientRun reports status -1.
  char scratch[] = "/tmp/velmor-client-args-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return {};
  ::chmod(scratch, 0777);
  ClientRun run = runIn(scratch, uid, args);
  std::filesystem::remove_all(scratch);
  return run;
}

int runClient(const std::vector<std::string>& args) {
  return runAs(static_cast<uid_t>(-1), args).status;
}

TEST(ClientProgramExit, ArgumentsThatAreNoOptionEndWithTwoBeforeAnythingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--ui=Local\\Other.x"}, {"--tray", "x"}, {"--ui="}}) {
    // Status 2 must come before any other work, including elevation, which the last test checks as
    // an unprivileged user.
    EXPECT_EQ(runClient(args), 2) << ::testing::PrintToString(args);
  }
}

TEST(ClientProgramExit, AWindowProcessWithoutItsEventEndsWithOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program elevates itself first otherwise";
  EXPECT_EQ(runClient({"--ui=Local\\Velmor.UI.Exit.0123456789abcdef0123456789abcdef"}), 1);
  EXPECT_EQ(runClient({"--ui=Local\\Velmor.UI.Exit.made-up name"}), 1);
}

TEST(ClientProgramExit, TheCrashLogIsNeverWrittenThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only the elevated program keeps a crash log";
  for (const bool targetExists : {false, true}) {
    char scratch[] = "/tmp/velmor-client-args-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    const std::string dir = std::string(scratch) + "/Velmor", target = std::string(scratch) + "/x";
    std::filesystem::create_directories(dir);
    if (targetExists) std::ofstream(target) << "root's file\n";
    // The crash log's path is a symlink to target, which is either missing or an existing file.
    // The checks below show that the program neither created target through the link nor rewrote
    // the existing file.
    std::filesystem::create_symlink(target, dir + "/ui-crash.log");
    // The window process whose exit event does not exist: it directs its crash reports to the
    // crash log first, then ends.
    ClientRun run = runIn(scratch, static_cast<uid_t>(-1),
                          {"--ui=Local\\Velmor.UI.Exit.0123456789abcdef0123456789abcdef"});
    EXPECT_EQ(run.status, 1);
    // The link itself must be left in place rather than replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/ui-crash.log"));
    if (targetExists) {
      std::ifstream in(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's file\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target)) << "created through the link";
    }
    std::filesystem::remove_all(scratch);
  }
}

TEST(ClientProgramExit, AnUnelevatedStartThatCannotElevateSaysWhyAndFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // With pkexec present the program would ask for elevation instead of failing, so the expected
  // failure can only be seen without it.
  if (::access("/usr/bin/pkexec", X_OK) == 0 || ::access("/usr/sbin/pkexec", X_OK) == 0)
    GTEST_SKIP() << "pkexec is installed: the elevation prompt would be asked";
  // runIn uses this id for both setgid and setuid, so the child runs without root as that user and
  // group.
  const uid_t nobody = 65534;
  ClientRun run = runAs(nobody, {"--tray"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Velmor: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("pkexec"), std::string::npos) << run.err;
  // An unknown option still exits with 2 for this user, which shows that the arguments are checked
  // before any attempt to elevate.
  EXPECT_EQ(runAs(nobody, {"--bogus"}).status, 2) << "arguments are checked before elevation";
}

}  // namespace
}  // namespace velmor::client
