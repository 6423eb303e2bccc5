// Draws the program's icon at every size a desktop asks for and writes them into one .ico file
// (PNG images in an icon directory). Run by make-icon.sh; the result is kept in the repository.
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <cstdio>
#include <vector>

namespace {

const QColor kBackground(43, 2, 65);
const QColor kPanel(84, 49, 106);
const QColor kAccent(216, 165, 244);
const QColor kOnline(53, 218, 84);

// A rounded dark square; a "V" of two links between three computers, the lowest one online.
QImage draw(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 256.0, size / 256.0);
  p.setPen(Qt::NoPen);
  p.setBrush(kBackground);
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
  p.setBrush(kPanel);
  p.drawRoundedRect(QRectF(24, 24, 208, 208), 44, 44);
  const QPointF left(70, 74), right(186, 74), bottom(128, 190);
  QPen link(kAccent, size <= 24 ? 30 : 22, Qt::SolidLine, Qt::RoundCap);
  p.setPen(link);
  p.drawLine(left, bottom);
  p.drawLine(right, bottom);
  p.setPen(Qt::NoPen);
  const double r = size <= 24 ? 30 : 26;
  p.setBrush(kAccent);
  p.drawEllipse(left, r, r);
  p.drawEllipse(right, r, r);
  p.setBrush(kOnline);
  p.drawEllipse(bottom, r, r);
  return image;
}

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void put16(QByteArray& out, quint16 v) {
  v = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&v), 2);
}
void put32(QByteArray& out, quint32 v) {
  v = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon <out.ico>\n");
    return 2;
  }
  const std::vector<int> sizes = {16, 20, 24, 32, 40, 48, 64, 128, 256};
  std::vector<QByteArray> images;
  for (int s : sizes) images.push_back(png(draw(s)));
  QByteArray out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<quint16>(sizes.size()));
  quint32 offset = 6 + 16 * static_cast<quint32>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const char side = static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    out.append(side);
    out.append(side);
    out.append('\0');  // no palette
    out.append('\0');
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<quint32>(images[i].size()));
    put32(out, offset);
    offset += static_cast<quint32>(images[i].size());
  }
  for (const auto& image : images) out.append(image);
  QFile file(argv[1]);
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size()) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
