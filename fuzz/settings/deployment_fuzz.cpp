// deployment.json contents as Embedded decodes them over the compiled defaults. A failure
// leaves the defaults whole; a success encodes and decodes back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "settings/deployment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const settings::Deployment base{
      "base.example:443", std::string(64, 'f'), std::string(64, 'k'), {}, {}};
  settings::Deployment d = base;
  if (settings::decodeDeploymentSettings(text, d)) {
    if (d.Address != base.Address || d.Fingerprint != base.Fingerprint || d.Key != base.Key)
      std::abort();
    return 0;
  }
  settings::Deployment back;
  if (settings::decodeDeploymentSettings(core::json::Encode(d), back)) std::abort();
  if (back.Address != d.Address || back.Fingerprint != d.Fingerprint || back.Key != d.Key)
    std::abort();
  return 0;
}
