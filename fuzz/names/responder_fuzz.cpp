// Any datagram as the responder reads it: the answer is never longer than the message over UDP,
// carries the message's id, and a message read as a query has a name DNS can carry.
#include <cstdlib>

#include "names/dns_message.h"
#include "names/responder.h"
#include "names/zone.h"

namespace {

const velmor::names::Zone& zone() {
  static const velmor::names::Zone z = [] {
    velmor::protocol::DeviceInfo self, peer, twin;
    self.ID = "a";
    self.Name = "Alpha";
    self.IP = "10.204.0.1";
    peer.ID = "b";
    peer.Name = "PC B";
    peer.IP = "10.204.0.2";
    twin.ID = "c";
    twin.Name = "alpha";
    twin.IP = "10.204.0.3";
    velmor::protocol::NetworkInfo lab;
    lab.Name = "lab";
    lab.Devices = {self, peer, twin};
    return velmor::names::Zone::Build(self, {lab});
  }();
  return z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  const core::ByteView message(data, size);
  const names::Parsed parsed = names::ParseQuery(message);
  if (const auto* q = std::get_if<names::Query>(&parsed.value)) {
    if (!q->name.empty() && !names::WireName(q->name)) std::abort();
  }
  for (std::size_t limit : {size, names::kTcpMessageBytes}) {
    const core::Bytes answer = names::Answer(zone(), message, limit);
    if (answer.size() > limit) std::abort();
    if (answer.empty()) continue;
    if (answer.size() < names::kHeaderBytes || !(answer[2] & 0x80)) std::abort();
    if (core::get_be16(answer.data()) != core::get_be16(data)) std::abort();
  }
  return 0;
}
