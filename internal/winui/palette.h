// The window's colours and fonts.
#pragma once

#include <QColor>
#include <QFont>

namespace velmor::winui::palette {

inline QColor background() { return {43, 2, 65}; }
inline QColor panel() { return {41, 35, 49}; }
inline QColor mutedText() { return {216, 197, 220}; }
inline QColor accent() { return {216, 165, 244}; }
inline QColor pressed() { return {84, 49, 106}; }
inline QColor disabled() { return {79, 68, 81}; }
inline QColor powerOn() { return {136, 0, 163}; }
inline QColor powerOff() { return {188, 171, 186}; }
inline QColor treeSelection() { return {87, 73, 117}; }
inline QColor treeHover() { return {64, 53, 72}; }
inline QColor signalOffline() { return {128, 128, 128}; }
inline QColor signalOnline() { return {53, 218, 84}; }
inline QColor white() { return {255, 255, 255}; }

// "Segoe UI" where it exists, else the DejaVu Sans that the system ships: 13 pixels normal, and
// 16 pixels at weight 600 for the bold one.
QFont normalFont();
QFont boldFont();

}  // namespace velmor::winui::palette
