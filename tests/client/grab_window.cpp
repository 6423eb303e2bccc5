// Saves what an X window shows as a PNG: client_grab <window id> <file.png>. For the tests and
// the screenshot script, which look at the real program on a real X server.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: client_grab <window id> <file.png>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  const WId window = static_cast<WId>(std::strtoull(argv[1], nullptr, 0));
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
  if (shot.isNull() || !shot.save(argv[2], "PNG")) {
    std::fprintf(stderr, "client_grab: cannot grab window %s into %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
