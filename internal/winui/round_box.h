// A rounded rectangle with a 16 x 16 corner ellipse, filled and outlined in one colour: the cards
// and the accent buttons of the window (and of the settings dialog).
#pragma once

#include <QColor>
#include <QPainter>
#include <QRect>

namespace velmor::winui {

// The box covers r.x() to r.x() + r.width() and r.y() to r.y() + r.height().
inline void roundBox(QPainter& p, const QRect& r, const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 1));
  p.setBrush(colour);
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p.restore();
}

}  // namespace velmor::winui
