// The program's icon, compiled into it in several sizes; the system's generic icon when it
// cannot be loaded.
#pragma once

#include <QIcon>

namespace velmor::winui {

QIcon applicationIcon();

}  // namespace velmor::winui
