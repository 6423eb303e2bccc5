// The steps of opening the TAP-Windows adapter that talk to the system: proving through the
// device setup API and the registry that the adapter is ours, finding its IP interface (LUID and
// index), listing the computer's addresses, opening the device file and configuring the IPv4
// interface through the IP helper API. openPersistentAt (open_persistent_windows.cpp) strings
// them together; this is the Windows counterpart of adapter_steps.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "tunnel/persistent_device_windows.h"
#include "tunnel/subnet.h"

namespace velmor::tunnel {

// The marker the installer puts on the adapter it creates (the device's location information).
inline constexpr std::string_view kAdapterMarker = "Velmor persistent VPN adapter v1";
// The hardware ID of the TAP-Windows driver's adapters.
inline constexpr std::string_view kTapHardwareID = "tap0901";

inline constexpr std::chrono::seconds kIPInterfaceWait{30};
inline constexpr std::chrono::seconds kAddressWait{8};
inline constexpr unsigned kVirtualMTU = 1360;  // room for the sealed packet inside 1400
inline constexpr unsigned kOtherMTU = 1400;

// "file does not exist": no network device has the recorded instance ID.
const core::Error& ErrNotExist();

// A Windows error code as an error value of the system kind. The codes that mean "not there
// yet" (1168 element not found, 2 file not found, 21 device not ready) carry ENOENT, which
// isPending recognises; no other code does.
core::Error windowsStatus(std::string_view what, unsigned long code);

// The first network-class device (present or not) with the recorded instance ID is the
// installer's: it carries the marker and the tap0901 hardware ID ("adapter ownership mismatch"
// otherwise) and its driver key's NetCfgInstanceId is the recorded GUID ("adapter GUID
// mismatch"). No such device: ErrNotExist().
core::Error findOwned(const std::string& guid, const std::string& instance);

// The interface's locally unique identifier; a failure is a readiness error.
core::Result<std::uint64_t> adapterLUID(const std::string& guid);

// Waits (at most 30 s) for the IPv4 interface of luid; its interface index. "IP interface not
// ready (IPv4): %w", a readiness error while the interface is pending.
core::Result<int> waitIPInterface(const core::Context& ctx, std::uint64_t luid);

// Every unicast address of every interface of the computer.
core::Result<std::vector<InterfaceAddress>> listAddresses();

// The adapter's device file, opened for overlapped reading and writing.
core::Result<std::unique_ptr<PersistentDevice>> openDevice(const std::string& guid);

// The ten arguments of netsh that make the address persistent on the interface with that index.
std::vector<std::string> netshAddressArgs(int interfaceIndex, const IPv4Address& address,
                                          int prefixLength);

// MTU (1360 for a /16, 1400 otherwise) and the interface's other IPv4 settings, the address with
// its on-link prefix, and a wait of at most 8 s until Windows calls the address preferred.
core::Error configure(const core::Context& ctx, std::uint64_t luid, const IPv4Address& address,
                      int prefixLength);

}  // namespace velmor::tunnel
