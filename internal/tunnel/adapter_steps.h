// The steps of opening the adapter that talk to the operating system: proving the interface is
// ours, waiting for its IPv4 layer, listing the computer's addresses, opening the packet device,
// bringing the link up and configuring MTU and address. openPersistentAt strings them together.
// Linux form; the Windows form's steps are in adapter_steps_windows.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "tunnel/persistent_device.h"
#include "tunnel/subnet.h"

namespace velmor::tunnel {

// The marker the installer puts on the interface it creates; nothing else proves ownership.
inline constexpr std::string_view kAdapterMarker = "Velmor persistent VPN adapter v1";

inline constexpr std::chrono::seconds kIPInterfaceWait{30};
inline constexpr std::chrono::seconds kAddressWait{8};
inline constexpr unsigned kVirtualMTU = 1360;  // room for the sealed packet inside 1400
inline constexpr unsigned kOtherMTU = 1400;

// "file does not exist": there is no interface with the recorded name.
const core::Error& ErrNotExist();

struct OwnedAdapter {
  int index = 0;
  std::string name;
};

// The interface exists, is a TUN (not TAP) interface and carries the marker alias exactly;
// otherwise ErrNotExist() or "adapter ownership mismatch".
core::Result<OwnedAdapter> findOwned(const std::string& interfaceName);

// Waits (at most 30 s) until the link has its IPv4 layer; "IP interface not ready (IPv4): %w",
// a readiness error when the link is missing.
core::Error waitIPInterface(const core::Context& ctx, int index);

// Every address of every interface of the computer.
core::Result<std::vector<InterfaceAddress>> listAddresses();

// Attaches to the existing persistent interface in TUN mode without packet information. Never
// creates an interface: a name that is not a persistent TUN interface fails.
core::Result<std::unique_ptr<PersistentDevice>> openDevice(const OwnedAdapter& adapter);

// Link up: the media of the adapter.
core::Error setMediaUp(int index);

// The arguments of the system tool (ip) runs that make `address` the interface's only IPv4
// address: each element is one run.
std::vector<std::vector<std::string>> systemToolRuns(const std::string& interfaceName,
                                                     const IPv4Address& address, int prefixLength);

// MTU (1360 for a /16, 1400 otherwise), the address with its on-link prefix, and a wait of at
// most 8 s until the address is usable.
core::Error configure(const core::Context& ctx, int index, const IPv4Address& address,
                      int prefixLength);

}  // namespace velmor::tunnel
