#include "tunnel/open_persistent.h"

#include "platform/system.h"
#include "tunnel/adapter_steps_windows.h"
#include "tunnel/memory_link.h"
#include "tunnel/subnet.h"
#include "tunnel/tap_control_windows.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

constexpr std::string_view kSystemTool = "netsh.exe";

// Everything that needs no open device: the adapter is ours, its IP interface is there, and the
// virtual subnet collides with no other network of the computer. The LUID and the index.
struct Interface {
  std::uint64_t luid = 0;
  int index = 0;
};

Result<Interface> checkAdapter(const core::Context& ctx, const IPv4Address& requested,
                               int prefixLength, const AdapterRecord& record) {
  if (auto err = findOwned(record.GUID, record.Instance)) return err;
  auto luid = adapterLUID(record.GUID);
  if (!luid) return luid.error();
  auto index = waitIPInterface(ctx, *luid);
  if (!index) return index.error();
  auto addresses = listAddresses();
  if (!addresses) return addresses.error();
  if (auto err = checkSubnetCollision(*index, requested, prefixLength, *addresses)) return err;
  return Interface{*luid, *index};
}

// Point-to-point mode for the address and its network, then the media up.
Error switchToTun(const core::Context& ctx, PersistentDevice& device, const IPv4Address& requested,
                  int prefixLength) {
  IPv4Address mask = maskAddress({255, 255, 255, 255}, prefixLength);
  auto tun = configTunBuffer(requested, maskAddress(requested, prefixLength), mask);
  if (auto done = device.Control(ctx, kTapConfigTun, tun); !done)
    return Error::Wrap("configure TAP mode", done.error());
  auto up = mediaStatusBuffer(true);
  if (auto done = device.Control(ctx, kTapSetMediaStatus, up); !done)
    return Error::Wrap("enable TAP media", done.error());
  return {};
}

}  // namespace

std::vector<std::string> netshAddressArgs(int interfaceIndex, const IPv4Address& address,
                                          int prefixLength) {
  return {"interface",
          "ipv4",
          "set",
          "address",
          "name=" + std::to_string(interfaceIndex),
          "source=static",
          "address=" + ipv4Text(address),
          "mask=" + maskText(prefixLength),
          "gateway=none",
          "store=persistent"};
}

Result<std::unique_ptr<PacketDevice>> openPersistent(const core::Context& ctx,
                                                     std::string_view address) {
  const std::string path = adapterPath();
  auto record = readAdapter(path);
  if (!record)
    return Error::Wrap("Velmor adapter is not installed; reinstall Velmor", record.error());
  if (record->Memory) {
    // Only a record written by hand asks for it (memory_link.h); the address is checked as for
    // the real adapter, and nothing of the computer is configured.
    if (ctx.Done()) return ctx.Err();
    if (auto requested = parseVPNAddress(address, kVirtualSecondByte); !requested)
      return requested.error();
    return openMemoryLink(*record->Memory);
  }
  return openPersistentAt(ctx, path, address, kVirtualPrefixLength, kVirtualSecondByte, *record);
}

Result<std::unique_ptr<PacketDevice>> openPersistentAt(const core::Context& ctx,
                                                       const std::string& recordPath,
                                                       std::string_view address, int prefixLength,
                                                       int secondByte, const AdapterRecord& record,
                                                       const ToolRunner& runTool) {
  if (ctx.Done()) return ctx.Err();
  auto requested = parseVPNAddress(address, secondByte);
  if (!requested) return requested.error();
  auto adapter = checkAdapter(ctx, *requested, prefixLength, record);
  if (!adapter) return adapter.error();

  auto device = openDevice(record.GUID);
  if (!device) return Error::Wrap("open persistent TAP adapter", device.error());
  // From here on every failure closes the device again (media down, handle closed) as the
  // unique pointer goes out of scope.
  if (auto err = switchToTun(ctx, **device, *requested, prefixLength)) return err;
  if (address != record.LastIP) {
    const std::string tool = platform::System(kSystemTool);
    const auto args = netshAddressArgs(adapter->index, *requested, prefixLength);
    if (auto err = runTool ? runTool(tool, args) : platform::Run(tool, args)) return err;
  }
  if (auto err = configure(ctx, adapter->luid, *requested, prefixLength)) return err;
  AdapterRecord saved;
  saved.GUID = record.GUID;
  saved.Instance = record.Instance;
  saved.LastIP = std::string(address);
  if (auto err = saveAdapter(recordPath, saved)) return err;
  return std::unique_ptr<PacketDevice>(std::move(*device));
}

}  // namespace velmor::tunnel
