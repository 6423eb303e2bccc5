// A stand-in for the agent's control interface that always answers with one of the sample
// states, for screenshots of the real window in states a single machine cannot reach (members
// on every route label): client_state_server <ProgramData> <off|connecting|online>. It writes
// the endpoint file the client reads and serves until it is stopped.
#include <httplib.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/control_records.h"
#include "core/file.h"
#include "core/json.h"
#include "sample_states.h"

namespace {

using namespace velmor;

std::string randomToken() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool sampleState(const std::string& name, desktop::State& out) {
  if (name == "off")
    out = winui::testing::offState();
  else if (name == "connecting")
    out = winui::testing::connectingState();
  else if (name == "online")
    out = winui::testing::onlineState();
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  desktop::State state;
  if (argc != 3 || !sampleState(argv[2], state)) {
    std::fprintf(stderr, "usage: client_state_server <ProgramData> <off|connecting|online>\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/Orvantis/device";
  std::filesystem::create_directories(dir);
  const std::string token = randomToken();
  const std::string body = core::json::Encode(agent::Response{state, ""});
  httplib::Server server;
  server.Post("/control", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + token) {
      res.status = 403;
      return;
    }
    res.set_content(body, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  const agent::Endpoint endpoint{"127.0.0.1:" + std::to_string(port), token};
  const std::string file = core::json::Encode(endpoint);
  if (auto err =
          core::WriteFileAtomic(dir + "/control.json", core::as_bytes(file), 0600, "control-")) {
    std::fprintf(stderr, "client_state_server: %s\n", err.text().c_str());
    return 1;
  }
  server.listen_after_bind();
  return 0;
}
