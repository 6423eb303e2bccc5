// Deployment: the server values of a build. Defaults are compiled in (the CMake cache variables
// VELMOR_SERVER_ADDRESS, VELMOR_SERVER_FINGERPRINT and VELMOR_DEPLOYMENT_KEY, all empty unless
// set) and each field can be overridden by the machine's root-only settings file
// %ProgramData%/Orvantis/deployment.json, so that no key has to be built into the program. The
// update host and its signature key exist only in that file: a build carries none.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.h"
#include "core/json.h"

namespace velmor::settings {

struct Deployment {
  std::string Address;      // server address, host:port; may be empty
  std::string Fingerprint;  // pinned server certificate SHA-256, 64 hexadecimal digits
  std::string Key;          // deployment key sent to the server at login
  std::string UpdateHost;   // host name serving signed releases; empty: no automatic updates
  std::string UpdateKey;    // base64 of the 32-byte Ed25519 key that signs the releases
};

constexpr auto json_fields(std::type_identity<Deployment>) {
  namespace json = core::json;
  return std::tuple{json::field("Address", &Deployment::Address),
                    json::field("Fingerprint", &Deployment::Fingerprint),
                    json::field("Key", &Deployment::Key),
                    json::field("UpdateHost", &Deployment::UpdateHost),
                    json::field("UpdateKey", &Deployment::UpdateKey)};
}

// The deployment in force, and what was wrong with the settings file if anything. A missing
// file is no error. A file that cannot be trusted (a link, not a regular file, owned by another
// user than root, writable by group or others) or read or decoded is reported in `error` and
// ignored as a whole: `deployment` then holds the compiled defaults, so that the service keeps
// answering.
struct EmbeddedDeployment {
  Deployment deployment;
  core::Error error;
};
EmbeddedDeployment Embedded();

// The values compiled into this build.
Deployment compiledDeployment();
// %ProgramData%/Orvantis/deployment.json
std::string DeploymentSettingsPath();
// Decodes a settings file's content over base, field by field; on error base is left as it was.
core::Error decodeDeploymentSettings(std::string_view data, Deployment& base);

}  // namespace velmor::settings
