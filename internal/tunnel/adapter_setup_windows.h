// The installer's part of the adapter on Windows: one TAP-Windows adapter made with the
// TAP-Windows package's own tool (tapinstall.exe, which installs a root-enumerated network device
// of the tap0901 driver), marked as ours through its location information, and recorded in
// adapter.json with its interface GUID and device instance ID. A second run finds the recorded
// adapter still ours and leaves everything as it is, so an update keeps the adapter and its
// address. The service itself never creates an adapter.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace velmor::tunnel {

struct AdapterSetup {
  std::string tapinstall;  // the TAP-Windows package's tapinstall.exe, full path
  std::string inf;         // its driver's OemVista.inf, full path
};

// Makes, marks and records the adapter unless adapter.json names one that is still ours; the
// record's path is adapterPath(). Says what it did ("adapter {GUID} made", "adapter {GUID} kept").
core::Result<std::string> setUpAdapter(const AdapterSetup& setup);

// The one instance ID in after that is not in before (compared without regard to ASCII case):
// the device the tool made. "tapinstall made no new adapter" or "tapinstall made N adapters".
core::Result<std::string> newInstance(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after);

}  // namespace velmor::tunnel
