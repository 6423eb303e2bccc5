// The human-readable status: the same texts the desktop window shows (status line, footer, the
// network tree's rows), translated into the user's language.
#pragma once

#include <string>
#include <string_view>

#include "settings/preferences.h"
#include "desktop/state.h"

namespace velmor::velmorctl {

// The status line: the state's Status (or "Выключено" when it is empty), translated; when
// connected, followed by the carrier and the peer counts the window shows.
std::string StatusLine(const desktop::State& state, std::string_view language);

// A network's row: its name, two blanks and (online/count).
std::string NetworkRow(const protocol::NetworkInfo& network);

// A computer's row: its name, the route part, three blanks, its IP and the role part.
std::string ComputerRow(const protocol::DeviceInfo& device, std::string_view selfID,
                        std::string_view language);

// The whole report. prefs, when given, supplies what the window takes from the stored settings
// (the computer's name, the server address while disconnected, the last IP).
std::string RenderStatus(const desktop::State& state, const settings::Preferences* prefs,
                         std::string_view language);

// Fills "%d", "%.1f" and "%s" placeholders of a catalogue text in order with ready texts.
std::string Fill(std::string_view pattern, std::initializer_list<std::string> values);

}  // namespace velmor::velmorctl
