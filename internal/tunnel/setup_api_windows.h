// The device setup API as the adapter's Windows code uses it: owners for a device list and a
// registry key, and the reads of one network device (its instance ID, a registry property, its
// driver key's NetCfgInstanceId). Included only by *_windows.cpp files.
#pragma once

#include "core/win32.h"

#include <setupapi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmor::tunnel {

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

std::optional<std::string> instanceID(HDEVINFO list, SP_DEVINFO_DATA& device);

// A device property's raw bytes and registry type; nullopt when the device has none.
struct Property {
  DWORD type = 0;
  std::vector<std::uint8_t> bytes;
};
std::optional<Property> deviceProperty(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD which);

// The NetCfgInstanceId text of the device's driver key; nullopt when it cannot be read.
core::Result<std::optional<std::string>> netCfgInstanceID(HDEVINFO list, SP_DEVINFO_DATA& device);

// Calls each(list, device) for every network-class device (present ones only, or all) until it
// returns false.
core::Error forEachNetDevice(bool presentOnly,
                             const std::function<bool(HDEVINFO, SP_DEVINFO_DATA&)>& each);

}  // namespace velmor::tunnel
