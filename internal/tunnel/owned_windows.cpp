// Finding the installer's adapter through the device setup API and its driver registry key, and
// opening its device file.
#include "core/win32.h"

#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <optional>
#include <string>
#include <vector>

#include "tunnel/adapter_steps_windows.h"
#include "tunnel/device_ids_windows.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

constexpr DWORD kDriverKeyAccess = KEY_READ;  // 0x20019
constexpr DWORD kDeviceAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kDeviceShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kDeviceFlags = FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED;

// Owns a device information list.
class DeviceList {
 public:
  explicit DeviceList(HDEVINFO list) : list_(list) {}
  ~DeviceList() { ::SetupDiDestroyDeviceInfoList(list_); }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  HDEVINFO get() const { return list_; }

 private:
  HDEVINFO list_;
};

// Owns an open registry key.
class RegistryKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() { ::RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

std::optional<std::string> instanceID(HDEVINFO list, SP_DEVINFO_DATA& device) {
  std::vector<wchar_t> id(MAX_DEVICE_ID_LEN + 1);
  if (!::SetupDiGetDeviceInstanceIdW(list, &device, id.data(), static_cast<DWORD>(id.size()),
                                     nullptr))
    return std::nullopt;
  return core::Narrow(id.data());
}

// A device property's raw bytes and registry type; nullopt when the device has none.
struct Property {
  DWORD type = 0;
  std::vector<std::uint8_t> bytes;
};

std::optional<Property> deviceProperty(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD which) {
  Property p;
  DWORD size = 0;
  ::SetupDiGetDeviceRegistryPropertyW(list, &device, which, &p.type, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  p.bytes.resize(size);
  if (!::SetupDiGetDeviceRegistryPropertyW(list, &device, which, &p.type, p.bytes.data(), size,
                                           &size))
    return std::nullopt;
  p.bytes.resize(size);
  return p;
}

// The marker and the driver: what the installer put on its adapter.
bool carriesMarks(HDEVINFO list, SP_DEVINFO_DATA& device) {
  auto location = deviceProperty(list, device, SPDRP_LOCATION_INFORMATION);
  auto hardware = deviceProperty(list, device, SPDRP_HARDWAREID);
  return location && location->type == REG_SZ && registryText(location->bytes) == kAdapterMarker &&
         hardware && hardware->type == REG_MULTI_SZ &&
         multiTextContains(hardware->bytes, kTapHardwareID);
}

// The NetCfgInstanceId text of the device's driver key; nullopt when it cannot be read.
Result<std::optional<std::string>> netCfgInstanceID(HDEVINFO list, SP_DEVINFO_DATA& device) {
  HKEY key =
      ::SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, kDriverKeyAccess);
  if (key == INVALID_HANDLE_VALUE) return core::LastWindowsError("open adapter driver key");
  RegistryKey owner(key);
  DWORD type = 0, size = 0;
  const wchar_t* name = L"NetCfgInstanceId";
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::optional<std::string>();
  std::vector<std::uint8_t> raw(size);
  if (::RegQueryValueExW(key, name, nullptr, &type, raw.data(), &size) != ERROR_SUCCESS)
    return std::optional<std::string>();
  raw.resize(size);
  return std::optional<std::string>(registryText(raw));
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
  // No filter flags: devices that are not present count too.
  HDEVINFO raw = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, 0);
  if (raw == INVALID_HANDLE_VALUE) return core::LastWindowsError("list network devices");
  DeviceList list(raw);
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!::SetupDiEnumDeviceInfo(list.get(), i, &device)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_ITEMS) return ErrNotExist();
      return core::WindowsError("enumerate network devices", e);
    }
    auto id = instanceID(list.get(), device);
    if (!id || !equalFoldASCII(*id, instance)) continue;
    // Only the first device with the recorded instance ID is examined.
    return checkOwned(list.get(), device, guid);
  }
}

Result<std::unique_ptr<PersistentDevice>> openDevice(const std::string& guid) {
  const std::string path = tapDevicePath(guid);
  HANDLE h = ::CreateFileW(core::Widen(path).c_str(), kDeviceAccess, kDeviceShare, nullptr,
                           OPEN_EXISTING, kDeviceFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::LastWindowsError(path);
  return PersistentDevice::Adopt(core::UniqueFd(core::FdFromHandle(h)));
}

}  // namespace velmor::tunnel
