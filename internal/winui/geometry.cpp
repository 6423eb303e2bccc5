/*
 * Computes every box of the window from the client size alone, and sorts a mouse point into sizing
 * frame, caption or client. The results feed layoutControls, paintEvent and the mouse handlers.
 */
#include "winui/geometry.h"

#include <algorithm>

namespace velmor::winui {
namespace {

constexpr int kFrame = 5;
constexpr int kCaptionButtonsWidth = 78;

// Clamping to 1 keeps a box valid when the window is narrower than the margins assume.
Box make(int x, int y, int width, int height) {
  return {x, y, std::max(width, 1), std::max(height, 1)};
}

// From left, top, right, bottom.
Box edges(int left, int top, int right, int bottom) {
  return make(left, top, right - left, bottom - top);
}

}  // namespace

WindowGeometry layoutFor(int W, int H) {
  WindowGeometry g;
  // Example: W = 360 gives a = 328 and b = 16, so the tip spans x 16 to 344. For W = 320, a = 288
  // and b = 16.
  const int a = std::min(W - 32, 360);
  const int b = (W - a) / 2;
  g.emptyTip = edges(b, 166, b + a, 240);
  g.hint = make(b + 12, 178, a - 24, 54);
  const int c = std::min(W - 64, 284);
  const int d = (W - c) / 2;
  // The empty-state actions are centred in the height beyond 380. H = 520 gives e = 70, so create
  // sits at y 330 and join at y 368, and at H = 380 they sit at y 260 and 298.
  const int e = std::max(H - 380, 0) / 2;
  g.emptyActions = edges(d, e + 250, d + c, e + 338);
  g.create = make(d + 10, e + 260, c - 20, 30);
  g.join = make(d + 10, e + 298, c - 20, 30);
  g.minimize = make(W - 76, 1, 34, 28);
  g.close = make(W - 40, 1, 34, 28);
  g.power = make(16, 72, 66, 66);
  g.name = make(88, 72, W - 106, 23);
  g.ip = make(88, 97, W - 106, 20);
  g.status = make(88, 119, W - 106, 20);
  g.tree = make(8, 158, W - 16, H - 194);
  g.footer = make(12, H - 28, W - 24, 20);
  g.titleBand = make(0, 0, W, kTitleBandHeight);
  g.titleText = edges(14, 0, W - 80, kTitleBandHeight);
  g.headerCard = edges(8, 62, W - 8, 150);
  return g;
}

Box menuButton(int i) { return make(8 + 98 * i, 30, 98, 24); }

// Corners are tested before single edges, so a point in both the top and left strips sizes
// diagonally. While maximized, no frame zone exists.
Zone hitZone(int x, int y, int W, int H, bool maximized) {
  if (!maximized) {
    const bool top = y < kFrame, bottom = y >= H - kFrame;
    const bool left = x < kFrame, right = x >= W - kFrame;
    if (top && left) return Zone::topLeft;
    if (top && right) return Zone::topRight;
    if (bottom && left) return Zone::bottomLeft;
    if (bottom && right) return Zone::bottomRight;
    if (left) return Zone::left;
    if (right) return Zone::right;
    if (top) return Zone::top;
    if (bottom) return Zone::bottom;
  }
  // Example: at W = 360 the caption ends before x = 282, which leaves the minimize button at x 284
  // and close at 320 as client area.
  if (y < kTitleBandHeight && x < W - kCaptionButtonsWidth) return Zone::caption;
  return Zone::client;
}

}  // namespace velmor::winui
