/*
 * Installs this system's TAP adapter and records it. setUpAdapter first keeps an adapter the
 * record still names. Otherwise it lists the TAP instance IDs, runs tapinstall, lists again, and
 * takes the single new ID from newInstance. It then marks that device through its location
 * property, reads its interface GUID and saves both in adapter.json.
 */
#include "tunnel/adapter_setup_windows.h"

#include "core/win32.h"

#include <algorithm>

#include "platform/system.h"
#include "tunnel/adapter_record.h"
#include "tunnel/adapter_steps_windows.h"
#include "tunnel/device_ids_windows.h"
#include "tunnel/setup_api_windows.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

// The instance IDs of the network devices of the TAP-Windows driver present now.
Result<std::vector<std::string>> tapInstances() {
  std::vector<std::string> ids;
  Error e = forEachNetDevice(true, [&](HDEVINFO list, SP_DEVINFO_DATA& device) {
    auto hardware = deviceProperty(list, device, SPDRP_HARDWAREID);
    auto id = instanceID(list, device);
    // Devices whose instance ID or hardware ID cannot be read, or whose hardware ID is not a
    // multi-string, are passed over rather than treated as errors.
    if (id && hardware && hardware->type == REG_MULTI_SZ &&
        multiTextContains(hardware->bytes, kTapHardwareID))
      ids.push_back(*id);
    return true;
  });
  if (e) return e;
  return ids;
}

// With the device of that instance ID: sets the marker, and reads its interface GUID.
Result<std::string> markAndName(const std::string& instance) {
  std::optional<Result<std::string>> out;
  Error listed = forEachNetDevice(true, [&](HDEVINFO list, SP_DEVINFO_DATA& device) {
    auto id = instanceID(list, device);
    if (!id || !equalFoldASCII(*id, instance)) return true;
    const std::wstring marker = core::Widen(kAdapterMarker);
    // The size counts the terminating wide zero: a 6-character marker takes 7 × 2 = 14 bytes.
    const auto bytes = static_cast<DWORD>((marker.size() + 1) * sizeof(wchar_t));
    if (!::SetupDiSetDeviceRegistryPropertyW(list, &device, SPDRP_LOCATION_INFORMATION,
                                             reinterpret_cast<const BYTE*>(marker.c_str()),
                                             bytes)) {
      out = core::LastWindowsError("mark adapter " + instance);
      return false;
    }
    auto guid = netCfgInstanceID(list, device);
    // The marker is already set when the GUID is read, so a missing or malformed GUID fails after
    // the device has been marked.
    if (!guid)
      out = guid.error();
    else if (!*guid || !parseGUIDText(**guid))
      out = Error::New("adapter " + instance + " has no interface GUID");
    else
      out = **guid;
    return false;
  });
  if (listed) return listed;
  // The walk finished without an error, but no device had that instance ID.
  if (!out) return Error::New("adapter " + instance + " vanished");
  return *out;
}

// The record names an adapter that is still there and ours.
bool recordedStillOurs(const std::string& path) {
  auto record = readAdapter(path);
  return record && !record->GUID.empty() && !findOwned(record->GUID, record->Instance);
}

}  // namespace

Result<std::string> newInstance(const std::vector<std::string>& before,
                                const std::vector<std::string>& after) {
  std::vector<std::string> made;
  for (const auto& id : after) {
    // IDs are compared ignoring ASCII case: before {A} and after {a, B} give made {B}.
    bool known = std::any_of(before.begin(), before.end(),
                             [&](const std::string& old) { return equalFoldASCII(old, id); });
    if (!known) made.push_back(id);
  }
  if (made.empty()) return Error::New("tapinstall made no new adapter");
  if (made.size() > 1)
    return Error::New("tapinstall made " + std::to_string(made.size()) + " adapters");
  return made.front();
}

Result<std::string> setUpAdapter(const AdapterSetup& setup) {
  const std::string path = adapterPath();
  // An adapter the record still names skips installation, so running setup again does not add a
  // second adapter.
  if (recordedStillOurs(path)) return "adapter kept: " + path + " names it";
  auto before = tapInstances();
  if (!before) return before.error();
  if (auto e = platform::Run(setup.tapinstall, {"install", setup.inf, std::string(kTapHardwareID)}))
    return e;
  auto after = tapInstances();
  if (!after) return after.error();
  auto instance = newInstance(*before, *after);
  if (!instance) return instance.error();
  // The Windows checkRecord also demands a root-enumerated instance, so a record with any other
  // kind would not read back.
  if (!rootNetInstance(*instance))
    return Error::New("the new adapter " + *instance + " is not a root-enumerated network device");
  auto guid = markAndName(*instance);
  if (!guid) return guid.error();
  AdapterRecord record;
  record.GUID = *guid;
  record.Instance = *instance;
  if (auto e = saveAdapter(path, record)) return e;
  return "adapter " + *guid + " made: " + *instance;
}

}  // namespace velmor::tunnel
