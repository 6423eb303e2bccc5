/*
 * Wraps the device setup calls that the adapter's Windows code makes. forEachNetDevice walks the
 * network-class device list and hands each entry to a callback, which can read the entry's
 * instance ID, a registry property or its driver key's NetCfgInstanceId with the other functions
 * here. The list and any opened key are released by their owner objects on every return path, so
 * no HDEVINFO or device entry may be kept after forEachNetDevice returns.
 */
#include "tunnel/setup_api_windows.h"

#include <cfgmgr32.h>
#include <devguid.h>

#include "tunnel/device_ids_windows.h"

namespace velmor::tunnel {

namespace {

constexpr DWORD kDriverKeyAccess = KEY_READ;  // 0x20019

}  // namespace

std::optional<std::string> instanceID(HDEVINFO list, SP_DEVINFO_DATA& device) {
  // The buffer holds the longest device ID plus its terminating null, so a successful call leaves
  // a terminated string for Narrow.
  std::vector<wchar_t> id(MAX_DEVICE_ID_LEN + 1);
  if (!::SetupDiGetDeviceInstanceIdW(list, &device, id.data(), static_cast<DWORD>(id.size()),
                                     nullptr))
    return std::nullopt;
  return core::Narrow(id.data());
}

std::optional<Property> deviceProperty(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD which) {
  Property p;
  DWORD size = 0;
  ::SetupDiGetDeviceRegistryPropertyW(list, &device, which, &p.type, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  p.bytes.resize(size);
  if (!::SetupDiGetDeviceRegistryPropertyW(list, &device, which, &p.type, p.bytes.data(), size,
                                           &size))
    return std::nullopt;
  // The second call may report fewer bytes than the first did, so the buffer is trimmed to what
  // was written.
  p.bytes.resize(size);
  return p;
}

core::Result<std::optional<std::string>> netCfgInstanceID(HDEVINFO list, SP_DEVINFO_DATA& device) {
  HKEY key =
      ::SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, kDriverKeyAccess);
  // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not null. A key that cannot be
  // opened is an error, while a missing or non-text value below is only an empty result.
  if (key == INVALID_HANDLE_VALUE) return core::LastWindowsError("open adapter driver key");
  RegistryKey owner(key);
  DWORD type = 0, size = 0;
  const wchar_t* name = L"NetCfgInstanceId";
  // A value that is absent or not REG_SZ gives nullopt rather than an error, so callers can pass
  // over such devices.
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::optional<std::string>();
  std::vector<std::uint8_t> raw(size);
  if (::RegQueryValueExW(key, name, nullptr, &type, raw.data(), &size) != ERROR_SUCCESS)
    return std::optional<std::string>();
  // The buffer is trimmed to the size the second read reports before it is turned into text.
  raw.resize(size);
  return std::optional<std::string>(registryText(raw));
}

core::Error forEachNetDevice(bool presentOnly,
                             const std::function<bool(HDEVINFO, SP_DEVINFO_DATA&)>& each) {
  HDEVINFO raw =
      ::SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, presentOnly ? DIGCF_PRESENT : 0);
  if (raw == INVALID_HANDLE_VALUE) return core::LastWindowsError("list network devices");
  DeviceList list(raw);
  // Indices run from zero until enumeration reports ERROR_NO_MORE_ITEMS, which ends the walk
  // without error; any other failure stops it with that error.
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!::SetupDiEnumDeviceInfo(list.get(), i, &device)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_ITEMS) return {};
      return core::WindowsError("enumerate network devices", e);
    }
    // A false from the callback ends the walk early and still counts as success.
    if (!each(list.get(), device)) return {};
  }
}

}  // namespace velmor::tunnel
