// Any name as a computer or a network may be called: its label is one DNS label of lower-case
// letters, digits and inner hyphens, and the zone built with it never answers outside the block.
#include <cstdlib>
#include <string>

#include "names/label.h"
#include "names/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string label = names::MakeLabel(name);
  if (label.size() > names::kMaxLabelBytes) std::abort();
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
  if (!label.empty() && (label.front() == '-' || label.back() == '-')) std::abort();

  protocol::DeviceInfo self;
  self.Name = name;
  self.IP = "10.204.1.2";
  protocol::NetworkInfo net;
  net.Name = name;
  net.Devices = {self};
  const names::Zone zone = names::Zone::Build(self, {net});
  const names::Lookup found = zone.Find(names::NameToAsk(name));
  if (found.outcome == names::Outcome::kAddress && !names::IsVirtualAddress(found.address))
    std::abort();
  return 0;
}
