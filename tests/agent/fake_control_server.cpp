#include "fake_control_server.h"

#include <charconv>

#include "core/file.h"
#include "core/json.h"

namespace velmor::agent::testing {

namespace {

// Lowercase copies make the match case-insensitive; the `\r\n` prefix means only a whole header
// name at the start of a line matches, never the request line. Offsets from the copy are valid in
// `head` because lowercasing keeps the length. For `\r\nContent-Length: 12`, start is at+3+14, the
// space is stripped and the result is "12". A missing header gives "".
std::string headerValue(std::string_view head, std::string_view name) {
  std::string lowerHead(head), lowerName(name);
  for (auto* s : {&lowerHead, &lowerName})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lowerHead.find("\r\n" + lowerName + ":");
  if (at == std::string::npos) return "";
  auto start = at + 3 + name.size();
  auto end = head.find("\r\n", start);
  std::string_view v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return std::string(v);
}

}  // namespace

// With no listener no test could run, so a failed listen aborts.
FakeControlServer::FakeControlServer(Handler handler) : handler_(std::move(handler)) {
  auto l = core::TcpListener::Listen("127.0.0.1:0");
  if (!l) std::abort();
  listener_ = std::move(*l);
  tasks_.Go([this] {
    for (;;) {
      // Accept fails once `stop_` is cancelled or the listener is closed, and that failure ends
      // the loop.
      auto conn = listener_->Accept(stop_);
      if (!conn) return;
      // Counted at accept, so connections that never complete a request still show in
      // `Connections()`.
      ++connections_;
      auto shared = std::make_shared<std::unique_ptr<core::FdConn>>(std::move(*conn));
      tasks_.Go([this, shared] { serve(std::move(*shared)); });
    }
  });
}

// Cancel and close first so the accept loop returns; only then can `Wait` join it and the
// connection tasks.
FakeControlServer::~FakeControlServer() {
  stop_.Cancel();
  listener_->Close();
  tasks_.Wait();
}

void FakeControlServer::serve(std::unique_ptr<core::FdConn> conn) {
  // The deadline bounds the reads, so a client that sends too little cannot hold `serve` (and the
  // destructor's wait) forever.
  conn->SetDeadline(core::Clock::now() + std::chrono::seconds(30));
  std::string data;
  std::uint8_t buf[16384];
  std::size_t headEnd;
  // A read that fails before the blank line drops the connection with no answer.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = conn->Read(buf);
    if (!n) return;
    data.append(reinterpret_cast<char*>(buf), *n);
  }
  ReceivedCall call;
  call.head = data.substr(0, headEnd);
  std::size_t length = 0;
  std::string lengthText = headerValue(call.head, "Content-Length");
  // A missing or non-numeric length leaves `length` at 0, because `from_chars` leaves the value as
  // it was when it fails; the body is then empty.
  std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  // Reads until headers + 4 + length bytes are in; with the headers ending at 100 and a length of
  // 12, that is 116 bytes. Bytes past that are dropped by the `substr` below.
  while (data.size() < headEnd + 4 + length) {
    auto n = conn->Read(buf);
    if (!n) return;
    data.append(reinterpret_cast<char*>(buf), *n);
  }
  call.body = data.substr(headEnd + 4, length);
  auto sp1 = call.head.find(' ');
  auto sp2 = call.head.find(' ', sp1 + 1);
  call.method = call.head.substr(0, sp1);
  call.path = call.head.substr(sp1 + 1, sp2 - sp1 - 1);
  call.authorization = headerValue(call.head, "Authorization");
  // `Decode` returns an error on failure; the request is reset so a half-filled decode never
  // reaches the handler.
  if (core::json::Decode(call.body, call.decoded)) call.decoded = {};
  std::string answer = handler_(call);
  (void)conn->Write(core::as_bytes(answer));
  conn->Close();
}

// The file is written atomically with mode 0600; a failed write aborts, since the test cannot go
// on without it.
void FakeControlServer::WriteEndpoint(const std::string& path, const std::string& token) const {
  Endpoint e{Address(), token};
  if (core::WriteFileAtomic(path, core::as_bytes(core::json::Encode(e)), 0600, "control-"))
    std::abort();
}

// The reason phrase is "Status" for every code; the length counts the body's bytes.
std::string TextAnswer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The newline is appended before the length is taken, so `Content-Length` includes it.
std::string JsonAnswer(const Response& r) {
  std::string body = core::json::Encode(r) + "\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string TestToken() {
  return "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}

}  // namespace velmor::agent::testing
