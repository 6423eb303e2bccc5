// connectTransport: one authenticated byte stream to the chosen server over the first carrier
// that works, in the order the protocol setting and the server's protocol list allow.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/context.h"
#include "desktop/options.h"
#include "protocol/carrier.h"

namespace velmor::desktop {

// Each carrier gets this long (or less, with the caller's context).
inline constexpr auto kCarrierTimeout = std::chrono::seconds(12);

// "Неизвестный протокол подключения"
const core::Error& ErrUnknownProtocol();
// "Прокси доступен только в режимах TCP/UDP и TCP"
const core::Error& ErrProxyNeedsTcp();
// "Сервер не поддерживает выбранный протокол"
const core::Error& ErrProtocolNotOffered();

// The protocol setting, read: every carrier in turn, or only the one it names.
struct CarrierChoice {
  std::optional<protocol::Carrier> only;  // none: any

  bool allows(protocol::Carrier c) const { return !only || *only == c; }
};

// "" and "auto": any carrier; "tcp", "udp", "gre": that one; anything else ErrUnknownProtocol.
core::Result<CarrierChoice> readProtocolSetting(std::string_view setting);

// True when a server's protocol list names the carrier.
bool offersCarrier(const std::vector<std::string>& protocols, protocol::Carrier c);

struct ServerConnection {
  std::unique_ptr<core::Conn> conn;
  protocol::Carrier carrier = protocol::Carrier::tcp;
  // "TCP", "UDP" or "GRE", as the engine's state shows the carrier.
  std::string_view label() const { return protocol::CarrierLabel(carrier); }
};

// Tries the carriers for options.Protocol ("auto" or empty: TCP, UDP, GRE; only TCP with a
// proxy) against options.Address with the pin. Ordinary failures move on to the next carrier
// and the last one is returned as "LABEL: cause"; a fatal failure (the pinned certificate
// check) or the end of ctx is returned at once, as it is.
core::Result<ServerConnection> connectTransport(const core::Context& ctx, core::ByteView pin,
                                                const Options& options);
// The same with options.Protocol read already.
core::Result<ServerConnection> connectTransport(const core::Context& ctx, core::ByteView pin,
                                                const Options& options,
                                                const CarrierChoice& choice);

}  // namespace velmor::desktop
