// The real agent program in a data root of its own, and curl against its control interface.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control_records.h"
#include "core/json.h"

extern char** environ;

namespace velmor::agent::testing {

using namespace std::chrono_literals;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces a file in one rename, as every writer of the system does.
inline void replaceText(const std::string& path, const std::string& text) {
  writeText(path + ".new", text);
  std::rename((path + ".new").c_str(), path.c_str());
}

// Polls cond for up to about ten seconds; never a timing assertion, only a hang guard.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
};

// Runs a program to its end with stdout and stderr captured together.
inline ProcessResult runProgram(const std::vector<std::string>& args, const std::string& scratch) {
  const std::string outPath = scratch + "/run-output";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  ProcessResult r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = readText(outPath);
  return r;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One call with curl. authorization empty: no header at all.
inline HttpAnswer curlCall(const std::string& scratch, const std::string& address,
                           const std::string& method, const std::string& path,
                           const std::string& authorization, const std::string& body) {
  const std::string bodyPath = scratch + "/curl-body";
  const std::string answerPath = scratch + "/curl-answer";
  writeText(bodyPath, body);
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o",   answerPath,   "-w",
                                   "%{http_code}",  "-X", method, "--max-time", "30"};
  if (!authorization.empty()) {
    // Through a file, so that the header is sent byte for byte as written.
    writeText(scratch + "/curl-header", "Authorization: " + authorization + "\n");
    args.push_back("-H");
    args.push_back("@" + scratch + "/curl-header");
  }
  if (method != "GET") {
    args.push_back("--data-binary");
    args.push_back("@" + bodyPath);
  }
  args.push_back("http://" + address + path);
  const ProcessResult r = runProgram(args, scratch);
  HttpAnswer a;
  a.status = std::atoi(r.out.c_str());
  a.body = readText(answerPath);
  return a;
}

// The agent with its own data root.
class AgentProcess {
 public:
  AgentProcess(std::string binary, std::string dataRoot, std::string log = {})
      : binary_(std::move(binary)),
        root_(std::move(dataRoot)),
        log_(log.empty() ? root_ + "/agent.log" : std::move(log)) {}
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  std::string deviceDir() const { return root_ + "/Orvantis/device"; }
  std::string endpointFile() const { return deviceDir() + "/control.json"; }
  std::string preferencesFile() const { return deviceDir() + "/preferences.json"; }

  bool start() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {binary_, "-data-root", root_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, binary_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }

  // Waits until control.json is published and reads it.
  std::optional<Endpoint> waitEndpoint() {
    Endpoint ep;
    const bool ok = eventually([&] {
      const std::string text = readText(endpointFile());
      return !text.empty() && !core::json::Decode(text, ep) && !ep.Token.empty();
    });
    if (!ok) return std::nullopt;
    return ep;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 for a signal or when it would not end within about 30 s.
  int wait() {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  std::string binary_;
  std::string root_;
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace velmor::agent::testing
