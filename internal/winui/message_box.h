// Message boxes of the desktop program: a plain message with OK, and a yes-or-no question. Each
// blocks the calling thread until answered; a process that has no window yet gets the toolkit it
// needs for the box.
#pragma once

#include <string>

class QWidget;

namespace velmor::winui {

void Message(const std::string& title, const std::string& text);
bool Confirm(const std::string& question);

// A message that does not block: shown next to the window and gone when closed. The window
// thread uses it so that its refresh goes on while the box is open.
void showMessage(QWidget* near, const std::string& title, const std::string& text);

}  // namespace velmor::winui
