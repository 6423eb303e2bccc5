// The generic modal prompt: a title, one edit field per label (plain or secret), Save and
// Cancel. At most one prompt is open in the process; the window that owns it is blocked until
// it ends, while its timers go on.
//
// Window thread only.
#pragma once

#include <string>
#include <vector>

#include "winui/view_text.h"

class QWidget;

namespace velmor::winui {

inline constexpr int kPromptFieldLimit = 256;
inline constexpr int kPromptWidth = 460;
inline constexpr int kPromptRowHeight = 65;
inline constexpr int kPromptBaseHeight = 160;

struct PromptAnswer {
  std::vector<std::string> values;  // the texts exactly as typed, in the order of the labels
  bool ok = false;                  // Save was pressed
};

// Shows the prompt next to the owner. A prompt asked for while another is open returns at once
// with no texts and not Save. Titles and labels are Russian keys put through tr.
PromptAnswer ask(QWidget* owner, const std::string& title, const std::vector<std::string>& labels,
                 const std::vector<std::string>& initial, const std::vector<bool>& secret,
                 const Translate& tr);

// Whether a prompt is open now.
bool promptOpen();

// Marks a prompt open for its lifetime; the settings dialog, a prompt of its own, holds one too.
class PromptMark {
 public:
  PromptMark();
  ~PromptMark();
  PromptMark(const PromptMark&) = delete;
  PromptMark& operator=(const PromptMark&) = delete;
};

}  // namespace velmor::winui
