// `coordinator serve` as an operator runs it: a process of its own, started with the usual soft
// limit of open files, stopped by SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmor::coordinator::testing {
namespace {

using namespace std::chrono_literals;

const std::string kCoordinator = std::string(VELMOR_BINARY_DIR) + "/cmd/coordinator/coordinator";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the coordinator with args, its soft limit of open files lowered to soft_files, its
// output in out and err. Returns the process id.
pid_t start(const std::vector<std::string>& args, rlim_t soft_files, const std::string& out,
            const std::string& err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kCoordinator.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = soft_files;
    ::setrlimit(RLIMIT_NOFILE, &files);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the file holds `part`; the whole text then, or empty.
std::string await(const std::string& path, const std::string& part) {
  for (int i = 0; i < 500; ++i) {
    std::string text = slurp(path);
    if (text.find(part) != std::string::npos) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

TEST(CoordinatorProgram, ServesWithEveryDescriptorItMayAndStopsOnSigterm) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max <= 1024) GTEST_SKIP() << "the hard limit of open files is already 1024";
  char tmpl[] = "/tmp/velmor-program-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_EQ(wait_exit(start({"init", dir + "/d", "--listen", "127.0.0.1:0"}, 1024,
                            dir + "/init.out", dir + "/init.err")),
            0)
      << slurp(dir + "/init.err");
  std::string out = dir + "/out", err = dir + "/err";

  pid_t server = start({"serve", dir + "/d"}, 1024, out, err);
  std::string said = await(out, "\n");
  ASSERT_NE(said.find("serving on 127.0.0.1:"), std::string::npos) << said << slurp(err);
  std::string address = said.substr(said.find("127.0.0.1:"));
  address = address.substr(0, address.find(' '));

  // The soft limit was raised to the hard one: a few descriptors per device, thousands of them.
  std::string limits = slurp("/proc/" + std::to_string(server) + "/limits");
  std::istringstream lines(limits);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      EXPECT_EQ(soft, hard) << line;
    }

  ASSERT_EQ(::kill(server, SIGTERM), 0);
  EXPECT_EQ(wait_exit(server), 0) << slurp(err);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::coordinator::testing
