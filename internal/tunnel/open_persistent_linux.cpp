#include "tunnel/open_persistent.h"

#include "platform/system.h"
#include "tunnel/adapter_steps.h"
#include "tunnel/subnet.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

constexpr std::string_view kSystemTool = "ip";

// Makes the address the interface's only IPv4 address with the system tool.
Error setAddressWithTool(const ToolRunner& runTool, const std::string& interfaceName,
                         const IPv4Address& address, int prefixLength) {
  const std::string tool = platform::System(kSystemTool);
  for (const auto& args : systemToolRuns(interfaceName, address, prefixLength)) {
    Error err = runTool ? runTool(tool, args) : platform::Run(tool, args);
    if (err) return err;
  }
  return {};
}

// Everything that needs no open device: the adapter is ours, its IP interface is there, and the
// virtual subnet collides with no other network of the computer.
Result<OwnedAdapter> checkAdapter(const core::Context& ctx, const IPv4Address& requested,
                                  int prefixLength, const AdapterRecord& record) {
  auto owned = findOwned(record.Interface);
  if (!owned) return owned.error();
  if (auto err = waitIPInterface(ctx, owned->index)) return err;
  auto addresses = listAddresses();
  if (!addresses) return addresses.error();
  if (auto err = checkSubnetCollision(owned->index, requested, prefixLength, *addresses))
    return err;
  return owned;
}

}  // namespace

Result<std::unique_ptr<PacketDevice>> openPersistent(const core::Context& ctx,
                                                     std::string_view address) {
  const std::string path = adapterPath();
  auto record = readAdapter(path);
  if (!record)
    return Error::Wrap("Velmor adapter is not installed; reinstall Velmor", record.error());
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
  auto owned = checkAdapter(ctx, *requested, prefixLength, record);
  if (!owned) return owned.error();

  auto device = openDevice(*owned);
  if (!device) return Error::Wrap("open persistent TAP adapter", device.error());
  // From here on every failure closes the device again (link down, descriptor closed) as the
  // unique pointer goes out of scope.
  if (auto err = setMediaUp(owned->index)) return Error::Wrap("enable TAP media", err);
  if (address != record.LastIP) {
    if (auto err = setAddressWithTool(runTool, owned->name, *requested, prefixLength)) return err;
  }
  if (auto err = configure(ctx, owned->index, *requested, prefixLength)) return err;
  if (auto err = saveAdapter(recordPath, AdapterRecord{record.Interface, std::string(address)}))
    return err;
  return std::unique_ptr<PacketDevice>(std::move(*device));
}

}  // namespace velmor::tunnel
