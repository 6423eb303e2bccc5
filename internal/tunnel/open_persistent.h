// Opening the adapter for a session: find this system's own adapter, make sure the virtual
// subnet collides with no other network of the computer, attach to it, bring it up, give it the
// assigned address and wait until the address is usable. The record is rewritten only after
// all of that succeeded.
//
// Errors that a later attempt may cure carry the readiness kind (the session reconnects);
// everything else is final. The Linux form opens the marked persistent TUN interface, the
// Windows form the marked TAP-Windows adapter (or, when the record asks for it, the in-memory
// adapter of memory_link.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "tunnel/adapter_record.h"
#include "tunnel/packet_device.h"

namespace velmor::tunnel {

// Runs one system tool with its arguments; platform::Run in production.
using ToolRunner =
    std::function<core::Error(const std::string& path, const std::vector<std::string>& args)>;

// Reads adapter.json and opens the adapter for the assigned address in 10.204.0.0/16. A missing
// or invalid record is "Velmor adapter is not installed; reinstall Velmor: %w".
core::Result<std::unique_ptr<PacketDevice>> openPersistent(const core::Context& ctx,
                                                           std::string_view address);

// The whole procedure for the subnet 10.<secondByte>.0.0/<prefixLength>. runTool runs the system
// tool when the address differs from record.LastIP. Runs in the session task.
core::Result<std::unique_ptr<PacketDevice>> openPersistentAt(
    const core::Context& ctx, const std::string& recordPath, std::string_view address,
    int prefixLength, int secondByte, const AdapterRecord& record, const ToolRunner& runTool = {});

}  // namespace velmor::tunnel
