// Options: what the engine is started with. The deployment's three values (Address, Fingerprint,
// Key) sit directly in the record; for each attempt the reconnect loop replaces Address,
// Fingerprint and ServerProtocols with the server chosen from the signed directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "settings/preferences.h"
#include "tunnel/packet_device.h"

namespace velmor::desktop {

using OpenDeviceFunc = std::function<core::Result<std::shared_ptr<tunnel::PacketDevice>>(
    const core::Context& ctx, const std::string& ipv4)>;

struct Options {
  std::string catalogNamespace;              // computed by Start when empty
  std::string DirectoryPath;                 // directory cache; "" keeps it in memory only
  std::vector<std::string> ServerProtocols;  // what the chosen server offers; empty: any
  OpenDeviceFunc OpenDevice;                 // none: the system's virtual adapter
  std::string Protocol;                      // "", "auto", "tcp", "udp" or "gre"
  dial::ProxySettings Proxy;
  std::shared_ptr<tunnel::PacketDevice> Device;  // already open: nothing is opened
  std::string Address;                           // server host:port
  std::string Fingerprint;                       // pinned certificate, 64 hex digits
  std::string Key;                               // deployment key, at least 32 bytes
  std::string Name;                              // this computer's name, 1 to 64 bytes
  core::Bytes PrivateKey;                        // Ed25519, seed then public key
  bool NoTunnel = false;                         // run without a packet device
};

// The name of this deployment's directory cache and allocation: catalogNamespace when set,
// else the lower-case hex SHA-256 of Fingerprint, one zero byte and Key.
std::string directoryNamespace(const Options& options);

}  // namespace velmor::desktop
