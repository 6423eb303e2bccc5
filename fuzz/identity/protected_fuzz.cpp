// Sealed blobs as unprotect receives them (the identity file, the stored proxy password).
// Whatever opens must seal and open again to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "fuzz_machine.h"
#include "identity/protect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  fuzzing::UseFuzzMachine();
  auto clear = identity::protect({data, size}, identity::Direction::unprotect);
  if (!clear) return 0;
  if (clear->empty()) std::abort();
  auto sealed = identity::protect(*clear, identity::Direction::protect);
  if (!sealed) std::abort();
  auto opened = identity::protect(*sealed, identity::Direction::unprotect);
  if (!opened || *opened != *clear) std::abort();
  return 0;
}
