// preferences.json contents as ReadPreferences decodes them (the file is shared with another
// program and may hold anything). A record that decodes must be saved and read back the same;
// one that does not must come back as the defaults.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../identity/fuzz_machine.h"
#include "core/json.h"
#include "settings/preferences.h"

namespace {

using velmor::settings::Preferences;

Preferences fixed_defaults() {
  Preferences p;
  p.Proxy.Type = "http";
  p.Proxy.Port = "8080";
  p.Name = "FUZZ-PC";
  return p;
}

bool same(const Preferences& a, const Preferences& b) {
  using velmor::core::json::Encode;
  return Encode(a) == Encode(b) && a.Proxy.Password == b.Proxy.Password &&
         a.Proxy.PasswordError == b.Proxy.PasswordError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  fuzzing::UseFuzzMachine();
  static const Preferences defaults = fixed_defaults();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [prefs, err] = settings::parsePreferences(text, defaults);
  if (err) {
    if (!same(prefs, defaults)) std::abort();
    return 0;
  }
  // Saving seals the password again; reading that back opens it to the same record, unless a
  // stored password that failed to open is kept as it was.
  Preferences copy = prefs;
  if (dial::lockPassword(copy.Proxy)) std::abort();
  auto [back, back_err] = settings::parsePreferences(core::json::EncodeIndented(copy), defaults);
  if (back_err) std::abort();
  if (back.Proxy.Password != prefs.Proxy.Password ||
      back.Proxy.PasswordError != prefs.Proxy.PasswordError) {
    std::abort();
  }
  back.Proxy.ProtectedPassword = prefs.Proxy.ProtectedPassword;
  if (!same(back, prefs)) std::abort();
  return 0;
}
