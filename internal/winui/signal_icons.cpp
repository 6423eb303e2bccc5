#include "winui/signal_icons.h"

#include <QPainter>
#include <QPixmap>

#include "winui/palette.h"

namespace velmor::winui {
namespace {

// Four bars, 2 pixels wide and 3, 6, 9 and 12 pixels high, rising to the right.
void drawBars(QPainter& p, const QColor& colour) {
  for (int j = 0; j < 4; ++j) {
    const int left = 4 * j + 1, right = 4 * j + 3;
    const int top = 11 - 3 * j, bottom = 14;
    p.fillRect(QRect(left, top, right - left, bottom - top), colour);
  }
}

}  // namespace

QIcon signalIcon(SignalImage image) {
  QPixmap pixmap(kSignalIconWidth, kSignalIconHeight);
  pixmap.fill(Qt::transparent);
  if (image != SignalImage::network) {
    QPainter p(&pixmap);
    drawBars(p, image == SignalImage::online ? palette::signalOnline() : palette::signalOffline());
  }
  return QIcon(pixmap);
}

}  // namespace velmor::winui
