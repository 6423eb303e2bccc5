// The images of the tree's rows: signal bars, grey for an offline computer and green for an
// online one, and an empty image for a network row.
#pragma once

#include <QIcon>

#include "winui/view_text.h"

namespace velmor::winui {

inline constexpr int kSignalIconWidth = 18;
inline constexpr int kSignalIconHeight = 16;

QIcon signalIcon(SignalImage image);

}  // namespace velmor::winui
