/*
 * Builds both window fonts through one helper that sets a family list with fallback, a pixel size
 * and a weight on a default font.
 */
#include "winui/palette.h"

#include <QStringList>

namespace velmor::winui::palette {
namespace {

QFont font(int pixels, QFont::Weight weight) {
  QFont f;
  f.setFamilies(QStringList{"Segoe UI", "DejaVu Sans"});
  f.setPixelSize(pixels);
  f.setWeight(weight);
  return f;
}

}  // namespace

QFont normalFont() { return font(13, QFont::Normal); }
QFont boldFont() { return font(16, QFont::DemiBold); }

}  // namespace velmor::winui::palette
