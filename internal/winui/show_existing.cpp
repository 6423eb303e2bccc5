/*
 * Listens on a per-session local socket and runs the show callback for each connection whose first
 * line is exactly the show request, replying and then disconnecting.
 */
#include "winui/show_existing.h"

#include <QLocalSocket>

#include "platform/session_objects.h"

namespace velmor::winui {

core::Result<std::string> mainWindowSocket() {
  auto dir = platform::SessionDirectory();
  if (!dir) return dir.error();
  return *dir + "/" + std::string(kMainWindowName);
}

ShowServer::ShowServer(std::function<void()> show) : show_(std::move(show)) {
  QObject::connect(&server_, &QLocalServer::newConnection, [this] { answer(); });
}

core::Error ShowServer::Listen() {
  auto path = mainWindowSocket();
  if (!path) return path.error();
  const QString name = QString::fromStdString(*path);
  // Clears a leftover socket file so listen does not fail on an existing name.
  QLocalServer::removeServer(name);
  // Only the same user may connect.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name))
    return core::Error::New("listen on " + *path + ": " + server_.errorString().toStdString());
  return {};
}

void ShowServer::answer() {
  // Drains every pending connection, since one newConnection signal may stand for several.
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      // Waits for a full line; partial data stays buffered for the next readyRead.
      if (!socket->canReadLine()) return;
      const QByteArray line = socket->readLine(64);
      if (line == QByteArray(kShowRequest.data(), static_cast<int>(kShowRequest.size()))) {
        show_();
        socket->write(kShownAnswer.data(), static_cast<qint64>(kShownAnswer.size()));
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace velmor::winui
