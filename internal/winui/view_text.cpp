/*
 * Builds the window's display strings from desktop::State and protocol records: the status and
 * footer lines, tree row texts and row images. Numbers are filled into formats by plain text
 * replacement. The functions keep no state; translation comes in as tr.
 */
#include "winui/view_text.h"

#include <charconv>

#include "localize/text.h"

namespace velmor::winui {

std::string formatText(const std::string& format, long long n) {
  return localize::FillNumber(format, n);
}

namespace {

// "%.1f" of printf in the C locale: a point before the one decimal, whatever the process's
// locale says.
std::string oneDecimal(double v) {
  char text[64];
  // to_chars ignores the process locale, so 12.34 always becomes "12.3" with a point.
  auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1);
  // On a conversion error, such as a buffer too small, "0.0" is shown instead.
  return ec == std::errc() ? std::string(text, end) : std::string("0.0");
}

void replaceFirst(std::string& text, std::string_view what, const std::string& with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

std::string formatFooter(const std::string& format, long long networks, double sentKiB,
                         double receivedKiB) {
  std::string text = format;
  // The order matters: "%d" gets the network count, the first "%.1f" the sent amount and the next
  // one the received amount. For example, 2 networks, 1536 bytes sent and 512 received fill in 2,
  // 1.5 and 0.5.
  replaceFirst(text, "%d", std::to_string(networks));
  replaceFirst(text, "%.1f", oneDecimal(sentKiB));
  replaceFirst(text, "%.1f", oneDecimal(receivedKiB));
  return text;
}

std::string statusLine(const desktop::State& state) {
  if (state.Connected) {
    // For example, DirectPeers 3 and SecurePeers 5 give "… · P2P: 3 · Internet: 2", with the
    // Transport text placed first.
    return state.Transport + " · P2P: " + std::to_string(state.DirectPeers) +
           " · Internet: " + std::to_string(state.SecurePeers - state.DirectPeers);
  }
  return state.Status.empty() ? std::string(kStatusOff) : state.Status;
}

std::string footerLine(const desktop::State& state, const std::string& address,
                       const Translate& tr) {
  // While disconnected the server address is shown untranslated.
  if (!state.Connected) return address;
  // Byte counters are divided by 1024 to give KiB with a fraction.
  return formatFooter(tr(kFooterFormat), static_cast<long long>(state.Networks.size()),
                      static_cast<double>(state.Sent) / 1024.0,
                      static_cast<double>(state.Received) / 1024.0);
}

std::int64_t onlineCount(const protocol::NetworkInfo& network) {
  std::int64_t n = 0;
  // Only the listed devices are counted; the row's total comes from network.Count, not from
  // Devices.size().
  for (const auto& d : network.Devices) n += d.Online ? 1 : 0;
  return n;
}

std::string networkRowText(const protocol::NetworkInfo& network) {
  return network.Name + "  (" + std::to_string(onlineCount(network)) + "/" +
         std::to_string(network.Count) + ")";
}

std::string computerRowText(const protocol::DeviceInfo& device, const std::string& selfID,
                            const Translate& tr) {
  const bool self = device.ID == selfID;
  std::string text = device.Name;
  // The user's own row, offline rows and rows without a Connection label get no route part.
  if (device.Online && !self && !device.Connection.empty()) {
    // Without a measured latency the untranslated kNoLatency dash is shown.
    const std::string latency = device.LatencyMS ? formatText(tr(kLatencyFormat), *device.LatencyMS)
                                                 : std::string(kNoLatency);
    text += "  [" + device.Connection + " · " + latency + "]";
  }
  text += "   " + device.IP;
  // Only the exact roles "owner" and "admin" get a mark; any other role adds nothing.
  if (device.Role == "owner")
    text += tr(kOwnerMark);
  else if (device.Role == "admin")
    text += tr(kAdminMark);
  if (self) text += tr(kSelfMark);
  return text;
}

SignalImage computerImage(const protocol::DeviceInfo& device) {
  return device.Online ? SignalImage::online : SignalImage::offline;
}

}  // namespace velmor::winui
