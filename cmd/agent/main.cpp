// The agent: the service that holds the machine's VPN engine and its loopback control interface.
//
//   agent [-service-name NAME] [-data-root DIR]
//   agent -version
//
// On Linux it runs in the foreground; under systemd it reports through sd_notify and stops on
// SIGTERM. On Windows the service control manager starts it (sc create ... binPath= "agent.exe
// -data-root ..."); started from a console it cannot reach the manager and ends with status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/run.h"
#include "agent/service.h"
#include "platform/environment.h"
#include "updater/version.h"

namespace {

constexpr int kExitUsage = 2;

struct Flags {
  std::string serviceName = "VelmorClient";
  std::string dataRoot;
};

void usage(std::FILE* out, std::string_view program) {
  std::fprintf(out,
               "Usage of %.*s:\n"
               "  -data-root string\n"
               "    \tOverride ProgramData root for isolated deployments\n"
               "  -service-name string\n"
               "    \tService name (default \"VelmorClient\")\n"
               "  -version\n"
               "    \tPrint the release version and exit\n",
               static_cast<int>(program.size()), program.data());
}

// Flags as the usual command-line convention writes them: one or two dashes, the value after
// "=" or as the next argument. Parsing stops at the first argument that is not a flag or at
// "--". Returns the exit status to end with, or -1 to go on.
int parse(int argc, char** argv, Flags& out) {
  const std::string_view program = argc > 0 ? argv[0] : "agent";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(stdout, program);
      return 0;
    }
    // The release the updater compares offered releases with; packaging asks for it too.
    if (name == "version") {
      const std::string_view version = velmor::updater::ownVersion();
      std::printf("%.*s\n", static_cast<int>(version.size()), version.data());
      return 0;
    }
    std::string* target = name == "service-name" ? &out.serviceName
                          : name == "data-root"  ? &out.dataRoot
                                                 : nullptr;
    if (!target) {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      usage(stderr, program);
      return kExitUsage;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%.*s\n", static_cast<int>(name.size()),
                     name.data());
        usage(stderr, program);
        return kExitUsage;
      }
      value = argv[++i];
    }
    *target = std::string(value);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (const int status = parse(argc, argv, f); status >= 0) return status;
  // Before anything else reads it: every file of the system moves under the given root.
  if (!f.dataRoot.empty()) velmor::platform::SetProgramData(f.dataRoot);
  velmor::agent::blockServiceSignals();
  return velmor::agent::Execute(f.serviceName, velmor::agent::Run);
}
