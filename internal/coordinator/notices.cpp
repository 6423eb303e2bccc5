/*
 * Encodes and decodes notices as JSON, and runs the listening task. Start opens a dedicated
 * connection and issues LISTEN before the task begins, so nothing committed after Start returns is
 * missed. The task polls the stop wake and the connection's socket together. A lost connection is
 * finished and retried after each pause, and each successful reconnect calls on_gap because
 * notices sent in the meantime are gone. The destructor signals stop, joins the task and only then
 * finishes the connection, which the task owned.
 */
#include "coordinator/notices.h"

#include <libpq-fe.h>

#include <cerrno>
#include <chrono>

#include "coordinator/postgres.h"
#include "coordinator/store.h"
#include "core/json.h"
#include "core/socket_api.h"

namespace velmor::coordinator {

using core::Error;

// Encoding and decoding share these key names, which match the member names.
constexpr auto json_fields(std::type_identity<Notice>) {
  using core::json::field;
  return std::tuple{field("Kind", &Notice::Kind),         field("Server", &Notice::Server),
                    field("Device", &Notice::Device),     field("Hello", &Notice::Hello),
                    field("Endpoint", &Notice::Endpoint), field("Devices", &Notice::Devices),
                    field("Networks", &Notice::Networks)};
}

namespace {

// How long a lost listening connection waits before it connects again.
constexpr auto kReconnectPause = std::chrono::seconds(1);

Error listen(PGconn* c) {
  // The channel is our constant, never outside text; LISTEN takes no bound values.
  PGresult* r = PQexec(c, ("LISTEN " + std::string(kNoticeChannel)).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied before PQclear frees the result that owns the message.
  std::string why = PQresultErrorMessage(r);
  PQclear(r);
  return ok ? Error() : Error::New("postgresql: listen: " + why);
}

core::Result<PGconn*> connect_and_listen(const std::string& connection) {
  auto c = PgConnect(connection);
  if (!c) return c.error();
  if (auto e = listen(c->get())) return e;
  // The caller owns the raw connection from here and must PQfinish it.
  return c->release();
}

}  // namespace

std::string EncodeNotice(const Notice& n) { return core::json::Encode(n); }

core::Result<Notice> DecodeNotice(std::string_view text) {
  Notice n;
  if (auto e = core::json::Decode(text, n)) return Error::Wrap("notice", e);
  return n;
}

NoticeListener::NoticeListener(std::string connection, OnNotice on_notice, OnGap on_gap)
    : connection_(std::move(connection)),
      on_notice_(std::move(on_notice)),
      on_gap_(std::move(on_gap)) {}

core::Result<std::unique_ptr<NoticeListener>> NoticeListener::Start(std::string connection,
                                                                    OnNotice on_notice,
                                                                    OnGap on_gap) {
  std::unique_ptr<NoticeListener> l(
      new NoticeListener(std::move(connection), std::move(on_notice), std::move(on_gap)));
  auto stop = core::Wake::Create();
  if (!stop) return stop.error();
  l->stop_ = std::move(*stop);
  auto c = connect_and_listen(l->connection_);
  if (!c) return c.error();
  l->conn_ = *c;
  // The raw pointer stays valid because the destructor joins this task before the object is freed.
  l->task_ = std::thread([raw = l.get()] { raw->run(); });
  return l;
}

NoticeListener::~NoticeListener() {
  stop_.Signal();
  if (task_.joinable()) task_.join();
  if (conn_) PQfinish(static_cast<PGconn*>(conn_));
}

void NoticeListener::run() {
  // Listening already: what the owner reads now is followed by every later notice.
  on_gap_();
  for (;;) {
    auto* c = static_cast<PGconn*>(conn_);
    pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {c ? PQsocket(c) : -1, POLLIN, 0}};
    // While connected, poll waits with no limit. While disconnected, only the stop slot is
    // watched, and the wait ends after kReconnectPause (1000 ms) so a reconnect can be tried.
    int n =
        ::poll(fds, c ? 2 : 1, c ? -1 : int(std::chrono::milliseconds(kReconnectPause).count()));
    // EINTR just loops; any other poll failure ends the task.
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (!c) {
      auto again = connect_and_listen(connection_);
      if (!again) continue;
      conn_ = *again;
      on_gap_();
      continue;
    }
    if (!fds[1].revents) continue;
    // A dropped connection is closed and cleared, so the next pass waits out the pause and then
    // reconnects.
    if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      conn_ = nullptr;
      continue;
    }
    while (PGnotify* note = PQnotifies(c)) {
      std::string payload = note->extra ? note->extra : "";
      PQfreemem(note);
      on_notice_(payload);
    }
  }
}

}  // namespace velmor::coordinator
