// coordinator: a self-hostable coordination server for Velmor networks.
//
//   coordinator init DIR [--listen HOST:PORT] [--address HOST:PORT]
//                        [--postgresql CONNECTION --id ID --link HOST:PORT --link-address
//                        HOST:PORT]
//   coordinator join DIR --from DIR --id ID [--listen HOST:PORT] [--address HOST:PORT]
//                        [--link HOST:PORT] [--link-address HOST:PORT]
//   coordinator directory sign DIR [--days N]
//   coordinator serve DIR
#include <cstdio>
#include <string>
#include <vector>

#include "coordinator/deployment_files.h"
#include "coordinator/serve.h"
#include "core/bytes.h"
#include "descriptor_limit.h"
#include "stop_signals.h"

namespace {

using velmor::core::Error;
namespace coord = velmor::coordinator;

constexpr char kUsage[] =
    "usage:\n"
    "  coordinator init DIR [--listen HOST:PORT] [--address HOST:PORT]\n"
    "                       [--postgresql CONNECTION] [--id ID] [--link HOST:PORT]\n"
    "                       [--link-address HOST:PORT]\n"
    "      make a new deployment in DIR: certificate, keys, settings, deployment.json for agents;\n"
    "      with --postgresql (libpq connection settings) its state lives in that database, where\n"
    "      more servers can join it; --link is where this server takes the others' links\n"
    "  coordinator join DIR --from DIR --id ID [--listen HOST:PORT] [--address HOST:PORT]\n"
    "                       [--link HOST:PORT] [--link-address HOST:PORT]\n"
    "      add a server to the deployment of --from (on PostgreSQL): DIR gets its certificate,\n"
    "      keys and settings, with this server's ID and addresses\n"
    "  coordinator directory sign DIR [--days N]\n"
    "      issue a signed server directory naming every server of the deployment (1 to 7 days,\n"
    "      default 7); every server hands it out\n"
    "  coordinator serve DIR\n"
    "      run the server until SIGTERM or SIGINT\n";

// Runtime failures exit with status 1, kept apart from usage errors, which exit with 2.
int fail(const std::string& what) {
  std::fprintf(stderr, "coordinator: %s\n", what.c_str());
  return 1;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Reads "--name VALUE" options; anything else is a usage error.
bool options(const std::vector<std::string>& args, std::size_t from,
             std::vector<std::pair<std::string, std::string*>> known) {
  // Words are read in pairs starting at index from. The whole parse fails on a word that names no
  // known flag, or on a known flag with no word after it. A flag given twice keeps its last value.
  // Example: {"--days", "3", "--days"} fails, because the trailing --days has no value.
  for (std::size_t i = from; i < args.size(); i += 2) {
    bool matched = false;
    for (auto& [name, out] : known)
      if (args[i] == name && i + 1 < args.size()) {
        *out = args[i + 1];
        matched = true;
      }
    if (!matched) return false;
  }
  return true;
}

// args[2] is the deployment directory, so options start at index 3. After the deployment is made,
// it is loaded back to print its fingerprint and the deployment.json that agents need.
int init(const std::vector<std::string>& args) {
  if (args.size() < 3) return usage();
  // By default the server listens on every IPv4 address at port 7443, and address stays empty
  // unless given.
  std::string listen = "0.0.0.0:7443", address;
  coord::ClusterOptions cluster;
  if (!options(args, 3,
               {{"--listen", &listen},
                {"--address", &address},
                {"--postgresql", &cluster.postgresql},
                {"--id", &cluster.server_id},
                {"--link", &cluster.link_listen},
                {"--link-address", &cluster.link_address}}))
    return usage();
  if (auto e = coord::InitDeployment(args[2], listen, address, cluster)) return fail(e.text());
  auto d = coord::LoadDeployment(args[2]);
  if (!d) return fail(d.error().text());
  std::printf("deployment made in %s\n", args[2].c_str());
  std::printf("certificate fingerprint: %s\n", velmor::core::hex_encode(d->fingerprint).c_str());
  std::printf("agents need %s/deployment.json at /var/lib/Orvantis/deployment.json:\n%s\n",
              args[2].c_str(), coord::AgentDeploymentJSON(*d).c_str());
  return 0;
}

int join(const std::vector<std::string>& args) {
  if (args.size() < 3) return usage();
  std::string from, listen = "0.0.0.0:7443", address;
  coord::ClusterOptions cluster;
  // server_id is cleared so that join needs an explicit --id, whatever ClusterOptions starts with.
  // The check below refuses an empty --id or --from.
  cluster.server_id.clear();
  if (!options(args, 3,
               {{"--from", &from},
                {"--listen", &listen},
                {"--address", &address},
                {"--id", &cluster.server_id},
                {"--link", &cluster.link_listen},
                {"--link-address", &cluster.link_address}}) ||
      from.empty() || cluster.server_id.empty())
    return usage();
  if (auto e = coord::JoinDeployment(from, args[2], listen, address, cluster))
    return fail(e.text());
  auto d = coord::LoadDeployment(args[2]);
  if (!d) return fail(d.error().text());
  std::printf("server %s joined the deployment in %s\n", d->config.ServerID.c_str(),
              args[2].c_str());
  std::printf("sign the directory again (coordinator directory sign) so that agents learn it\n");
  return 0;
}

int sign(const std::vector<std::string>& args) {
  // The call looks like "directory sign DIR": args[2] must be "sign" and args[3] the directory, so
  // options start at index 4.
  if (args.size() < 4 || args[2] != "sign") return usage();
  std::string days = "7";
  if (!options(args, 4, {{"--days", &days}})) return usage();
  // atoi gives 0 for text that is not a number, which the range check refuses. Trailing text still
  // counts, so "3x" reads as 3.
  int n = std::atoi(days.c_str());
  // Clients refuse a directory that claims to live longer than a week.
  if (n < 1 || n > 7) return fail("--days takes a number of days from 1 to 7");
  auto d = coord::LoadDeployment(args[3]);
  if (!d) return fail(d.error().text());
  if (auto e = coord::SignDirectory(*d, n)) return fail(e.text());
  std::printf("signed directory written to %s/directory.json (valid %d days)\n", args[3].c_str(),
              n);
  return 0;
}

int serve(const std::vector<std::string>& args) {
  // serve takes the directory and nothing else.
  if (args.size() != 3) return usage();
  // Serving takes all the descriptors the process may have.
  coord::RaiseDescriptorLimit();
  auto d = coord::LoadDeployment(args[2]);
  if (!d) return fail(d.error().text());
  // This cancellable context is shared by StopSignals, which cancels it on SIGTERM or SIGINT, and
  // by Serve.
  velmor::core::Context ctx = velmor::core::Context().WithCancel();
  Error e;
  {
    coord::StopSignals stop(ctx);
    // The address line is flushed at once, so a reader of stdout sees it even when stdout is a
    // pipe.
    auto on_ready = [&](const std::string& address) {
      std::printf("serving on %s (TLS over TCP, QUIC over UDP%s)\n", address.c_str(),
                  d->config.GRE ? ", QUIC over GRE" : "");
      std::fflush(stdout);
    };
    // One call per line: stdio keeps concurrent lines whole.
    auto log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    e = coord::Serve(*d, ctx, on_ready, log);
  }
  if (e) return fail(e.text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // With no subcommand, the usage goes to stderr with status 2. An explicit --help or -h prints
  // the same text to stdout and succeeds.
  if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
    std::fputs(kUsage, args.size() < 2 ? stderr : stdout);
    return args.size() < 2 ? 2 : 0;
  }
  if (args[1] == "init") return init(args);
  if (args[1] == "join") return join(args);
  // Only "directory" leads to sign, which checks for "sign" after it itself.
  if (args[1] == "directory") return sign(args);
  if (args[1] == "serve") return serve(args);
  // Any other subcommand is a usage error.
  return usage();
}
