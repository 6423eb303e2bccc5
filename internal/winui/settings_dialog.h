// The settings dialog: a left column of four page buttons (General, Language, Connection,
// Updates) and their pages. It edits a copy of the values; the settings command stores them.
//
// Window thread only.
#pragma once

#include "winui/settings_values.h"
#include "winui/view_text.h"

class QWidget;

namespace velmor::winui {

inline constexpr int kSettingsWidth = 660;
inline constexpr int kSettingsHeight = 570;

struct SettingsOutcome {
  bool saved = false;
  bool newIP = false;  // the user confirmed a new IP; nothing is to be stored
  SettingsValues values;
};

// Shows the dialog modally; refused (not saved) while another prompt is open.
SettingsOutcome editSettings(QWidget* owner, const SettingsValues& start, const Translate& tr);

}  // namespace velmor::winui
