/*
 * Paints each of the window's own buttons by hand on the palette colours. The state a button shows
 * is the connection flag, enabled, pressed or focus, and drawFocus adds a dotted white frame to
 * whichever button holds the keyboard focus.
 */
#include "winui/buttons.h"

#include <QPainter>
#include <QPainterPath>

#include "winui/palette.h"
#include "winui/round_box.h"

namespace velmor::winui {
namespace {

constexpr int kCentred = Qt::AlignCenter | Qt::TextSingleLine;

// The rectangle is shrunk by one pixel on the right and bottom so that a one-pixel pen stays
// inside r.
void drawFocus(QPainter& p, const QRect& r) {
  QPen pen(palette::white(), 1, Qt::DotLine);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.adjusted(0, 0, -1, -1));
}

}  // namespace

// The button repaints only when the flag really changes, so calling this on every refresh costs
// nothing.
void PowerButton::setConnected(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  update();
}

void PowerButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), palette::panel());
  const QColor disc = connected_ ? palette::powerOn() : palette::powerOff();
  p.setPen(QPen(disc, 1));
  p.setBrush(disc);
  // A 62-pixel disc inset by 2 fits the 66 by 66 box that the layout gives the power button.
  p.drawEllipse(QRectF(2, 2, 62, 62));
  // The power symbol: a ring open at the top, between the radials through (25, 16) and
  // (41, 16) of the circle in (16, 16, 50, 50), and a bar from (33, 10) to (33, 31).
  QPen symbol(palette::accent(), 4, Qt::SolidLine, Qt::RoundCap);
  p.setPen(symbol);
  p.setBrush(Qt::NoBrush);
  const double start = 115.2, span = 309.6;  // degrees, counter-clockwise from the right
  // Qt counts arc angles in sixteenths of a degree: 1843 and 4953. The ring runs from 115.2° to
  // 424.8°, that is 64.8°, which leaves a 50.4° gap centred on the top.
  p.drawArc(QRectF(16, 16, 34, 34), static_cast<int>(start * 16), static_cast<int>(span * 16));
  p.drawLine(QPointF(33, 10), QPointF(33, 31));
}

void ActionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), palette::panel());
  const bool down = isDown();
  // A disabled button takes precedence over a pressed one, so a disabled button never shows the
  // pressed face.
  const QColor face = !isEnabled() ? palette::disabled()
                      : down       ? palette::pressed()
                                   : palette::accent();
  // The box is one pixel smaller than the widget so that its right and bottom outline stay
  // visible.
  roundBox(p, QRect(0, 0, width() - 1, height() - 1), face);
  p.setFont(palette::normalFont());
  p.setPen(!isEnabled() ? palette::mutedText() : down ? palette::white() : palette::background());
  p.drawText(rect(), kCentred, text());
  // The focus frame sits 5 pixels inside the rounded face rather than on its edge.
  if (hasFocus()) drawFocus(p, rect().adjusted(5, 5, -5, -5));
}

void MenuButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette::background());
  p.setFont(palette::normalFont());
  p.setPen(palette::mutedText());
  p.drawText(rect(), kCentred, text());
  if (hasFocus()) drawFocus(p, rect());
}

void TitleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette::panel());
  p.setFont(palette::normalFont());
  p.setPen(palette::white());
  p.drawText(rect(), kCentred, glyph_);
  if (hasFocus()) drawFocus(p, rect());
}

}  // namespace velmor::winui
