#include "winui/show_existing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "platform/session_objects.h"

namespace velmor::winui {
namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";
constexpr int kAnswerWaitMs = 2000;

// Reads until the answer is complete, the peer closes or the wait ends.
std::string readAnswer(int fd) {
  std::string got;
  char buf[64];
  while (got.size() < kShownAnswer.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerWaitMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

core::Result<std::string> mainWindowSocket() {
  auto dir = platform::SessionDirectory();
  if (!dir) return dir.error();
  return *dir + "/" + std::string(kMainWindowName);
}

bool ShowExisting() {
  auto path = mainWindowSocket();
  if (!path) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (::send(fd.get(), kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kShowRequest.size()))
    return false;
  return readAnswer(fd.get()) == kShownAnswer;
}

ShowServer::ShowServer(std::function<void()> show) : show_(std::move(show)) {
  QObject::connect(&server_, &QLocalServer::newConnection, [this] { answer(); });
}

core::Error ShowServer::Listen() {
  auto path = mainWindowSocket();
  if (!path) return path.error();
  const QString name = QString::fromStdString(*path);
  QLocalServer::removeServer(name);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name))
    return core::Error::New("listen on " + *path + ": " + server_.errorString().toStdString());
  return {};
}

void ShowServer::answer() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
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
