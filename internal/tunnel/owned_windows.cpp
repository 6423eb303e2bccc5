// Finding the installer's adapter through the device setup API and its driver registry key, and
// opening its device file.
#include "core/win32.h"

#include <optional>
#include <string>
#include <vector>

#include "tunnel/adapter_steps_windows.h"
#include "tunnel/device_ids_windows.h"
#include "tunnel/setup_api_windows.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

constexpr DWORD kDeviceAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kDeviceShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kDeviceFlags = FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED;

// The marker and the driver: what the installer put on its adapter.
bool carriesMarks(HDEVINFO list, SP_DEVINFO_DATA& device) {
  auto location = deviceProperty(list, device, SPDRP_LOCATION_INFORMATION);
  auto hardware = deviceProperty(list, device, SPDRP_HARDWAREID);
  return location && location->type == REG_SZ && registryText(location->bytes) == kAdapterMarker &&
         hardware && hardware->type == REG_MULTI_SZ &&
         multiTextContains(hardware->bytes, kTapHardwareID);
}

Error checkOwned(HDEVINFO list, SP_DEVINFO_DATA& device, const std::string& guid) {
  if (!carriesMarks(list, device)) return Error::New("adapter ownership mismatch");
  auto id = netCfgInstanceID(list, device);
  if (!id) return id.error();
  if (!*id || !equalFoldASCII(**id, guid)) return Error::New("adapter GUID mismatch");
  return {};
}

}  // namespace

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

Error findOwned(const std::string& guid, const std::string& instance) {
  // Devices that are not present count too. Only the first device with the recorded instance
  // ID is examined.
  std::optional<Error> found;
  Error listed = forEachNetDevice(false, [&](HDEVINFO list, SP_DEVINFO_DATA& device) {
    auto id = instanceID(list, device);
    if (!id || !equalFoldASCII(*id, instance)) return true;
    found = checkOwned(list, device, guid);
    return false;
  });
  if (listed) return listed;
  return found ? *found : ErrNotExist();
}

Result<std::unique_ptr<PersistentDevice>> openDevice(const std::string& guid) {
  const std::string path = tapDevicePath(guid);
  HANDLE h = ::CreateFileW(core::Widen(path).c_str(), kDeviceAccess, kDeviceShare, nullptr,
                           OPEN_EXISTING, kDeviceFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::LastWindowsError(path);
  return PersistentDevice::Adopt(core::UniqueFd(core::FdFromHandle(h)));
}

}  // namespace velmor::tunnel
