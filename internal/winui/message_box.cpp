#include "winui/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <memory>

#include "winui/commands.h"
#include "winui/display.h"
#include "winui/qt_text.h"

namespace velmor::winui {
namespace {

// The toolkit for a process that shows a box before any window (the launcher's errors): made
// for the box and gone with it.
std::unique_ptr<QApplication> ensureApplication() {
  if (QApplication::instance() != nullptr) return nullptr;
  static int argc = 1;
  static char name[] = "client";
  static char* argv[] = {name, nullptr};
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace

void Message(const std::string& title, const std::string& text) {
  if (!displayReachable()) {
    // Nowhere to show a box (a start from a terminal without a display): say it there.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return;
  }
  auto app = ensureApplication();
  QMessageBox box(QMessageBox::NoIcon, qt(title), qt(text), QMessageBox::Ok);
  box.exec();
}

bool Confirm(const std::string& question) {
  if (!displayReachable()) return false;
  auto app = ensureApplication();
  QMessageBox box(QMessageBox::Question, qt(std::string(kMessageTitle)), qt(question),
                  QMessageBox::Yes | QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void showMessage(QWidget* near, const std::string& title, const std::string& text) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, qt(title), qt(text), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("message");
  if (near != nullptr) {
    // Centred by its real size: before it is laid out a box has a default size of its own.
    box->adjustSize();
    box->move(near->geometry().center() - box->rect().center());
  }
  box->show();
}

}  // namespace velmor::winui
