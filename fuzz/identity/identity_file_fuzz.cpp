// identity.dat contents as Load reads them at every service start. Whatever loads must be a
// whole Ed25519 key whose public half belongs to its seed, and load again the same.
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "core/crypto.h"
#include "fuzz_machine.h"
#include "identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  const auto& machine = fuzzing::UseFuzzMachine();
  std::string path = machine.root() + "/Orvantis/device/identity.dat";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto key = identity::Load(path);
  if (!key) return 0;
  if (key->size() != core::kEd25519PrivateKeySize) std::abort();
  auto derived = core::ed25519_key_from_seed(core::ByteView(*key).first(core::kEd25519SeedSize));
  if (!derived || *derived != *key) std::abort();
  auto again = identity::Load(path);
  if (!again || *again != *key) std::abort();
  return 0;
}
