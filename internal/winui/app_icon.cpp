/*
 * Uses the icon compiled into the program when it has any size, and otherwise the current style's
 * computer icon.
 */
#include "winui/app_icon.h"

#include <QApplication>
#include <QStyle>

namespace velmor::winui {

QIcon applicationIcon() {
  QIcon icon(":/velmor/velmor.ico");
  if (!icon.availableSizes().isEmpty()) return icon;
  return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
}

}  // namespace velmor::winui
