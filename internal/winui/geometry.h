// Where everything of the main window goes for a given client size, and which part of the
// window the mouse is over; no toolkit involved, so that tests can check the numbers.
#pragma once

namespace velmor::winui {

struct Box {
  int x = 0, y = 0, width = 1, height = 1;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool operator==(const Box&) const = default;
};

inline constexpr int kTitleBandHeight = 30;
inline constexpr int kMinimumWidth = 320;
inline constexpr int kMinimumHeight = 380;
inline constexpr int kInitialX = 140, kInitialY = 100, kInitialWidth = 360, kInitialHeight = 520;

struct WindowGeometry {
  Box emptyTip, hint, emptyActions, create, join;
  Box minimize, close, power, name, ip, status, tree, footer;
  Box titleText, headerCard, titleBand;
};

// Every computed width or height below 1 becomes 1.
WindowGeometry layoutFor(int width, int height);

// The menu button i (0 System, 1 Network, 2 Help): fixed, never moved.
Box menuButton(int i);

// The parts of the window for the mouse: a 5-pixel sizing frame while not maximized, the
// caption (the top 30 pixels except the rightmost 78) and the client area.
enum class Zone {
  client,
  caption,
  left,
  right,
  top,
  topLeft,
  topRight,
  bottom,
  bottomLeft,
  bottomRight,
};
Zone hitZone(int x, int y, int width, int height, bool maximized);

}  // namespace velmor::winui
