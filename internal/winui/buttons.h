// The window's own buttons, each drawn by the program: the round power button, the two accent
// buttons of the empty state (create, join), the three menu buttons and the two buttons of the
// title band. Their accessible texts are set; what they show is painted.
#pragma once

#include <QAbstractButton>

namespace velmor::winui {

// A click does not take the keyboard focus from where it is; Tab reaches every button.
class DrawnButton : public QAbstractButton {
 public:
  explicit DrawnButton(QWidget* parent) : QAbstractButton(parent) { setFocusPolicy(Qt::TabFocus); }
};

class PowerButton : public DrawnButton {
 public:
  explicit PowerButton(QWidget* parent) : DrawnButton(parent) {}
  // The disc shows whether the VPN is connected.
  void setConnected(bool connected);
  bool connected() const { return connected_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool connected_ = false;
};

// Create and join: a rounded accent face, dimmed while disabled.
class ActionButton : public DrawnButton {
 public:
  explicit ActionButton(QWidget* parent) : DrawnButton(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override;
};

// System, Network, Help: muted text on the background.
class MenuButton : public DrawnButton {
 public:
  explicit MenuButton(QWidget* parent) : DrawnButton(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Minimize and close in the title band: a white glyph on the panel colour.
class TitleButton : public DrawnButton {
 public:
  TitleButton(QWidget* parent, QString glyph) : DrawnButton(parent), glyph_(std::move(glyph)) {}

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString glyph_;
};

}  // namespace velmor::winui
