#include "agent/remote_http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/net.h"

namespace velmor::agent {

namespace {

// The status line and headers of an answer must end within this many bytes.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

const core::Error& errMalformed() {
  static const core::Error e = core::Error::New("malformed HTTP response");
  return e;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseNumber(std::string_view s, int base) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Bytes of one connection, read as needed; what was read past a boundary stays for the next step.
class ConnReader {
 public:
  explicit ConnReader(core::Conn& conn) : conn_(conn) {}

  // Reads more bytes into the buffer; ErrEOF() at the end of the stream.
  core::Error fill() {
    std::array<std::uint8_t, kReadChunkBytes> chunk;
    auto n = conn_.Read(chunk);
    if (!n) return n.error();
    buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
    return {};
  }

  // The text up to the first occurrence of delimiter (consumed with it), within limit bytes.
  core::Result<std::string> readUntil(std::string_view delimiter, std::size_t limit) {
    for (;;) {
      if (auto at = buf_.find(delimiter); at != std::string::npos && at <= limit) {
        std::string head = buf_.substr(0, at);
        buf_.erase(0, at + delimiter.size());
        return head;
      }
      if (buf_.size() > limit + delimiter.size()) return errMalformed();
      if (auto e = fill()) return e.is(core::ErrEOF()) ? core::ErrUnexpectedEOF() : e;
    }
  }

  // Appends up to n bytes to out; eofOk says whether an early end is the natural end.
  core::Error readInto(std::string& out, std::size_t n, bool eofOk) {
    while (n > 0) {
      if (buf_.empty()) {
        if (auto e = fill()) {
          if (eofOk && e.is(core::ErrEOF())) return {};
          return e.is(core::ErrEOF()) ? core::ErrUnexpectedEOF() : e;
        }
      }
      std::size_t take = std::min(n, buf_.size());
      out.append(buf_, 0, take);
      buf_.erase(0, take);
      n -= take;
    }
    return {};
  }

 private:
  core::Conn& conn_;
  std::string buf_;
};

struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
};

core::Result<ResponseHead> parseHead(std::string_view head) {
  auto lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
    return errMalformed();
  auto code = parseNumber(statusLine.substr(9, 3), 10);
  if (!code || (statusLine.size() > 12 && statusLine[12] != ' ')) return errMalformed();
  ResponseHead out;
  out.status = static_cast<int>(*code);
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return errMalformed();
    std::string_view name = line.substr(0, colon), value = trimBlanks(line.substr(colon + 1));
    if (equalFold(name, "Content-Length")) {
      auto n = parseNumber(value, 10);
      if (!n || (out.contentLength && *out.contentLength != *n)) return errMalformed();
      out.contentLength = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      if (!equalFold(value, "chunked")) return errMalformed();
      out.chunked = true;
    }
  }
  return out;
}

// Decodes a chunked body into out until its end or until limit bytes are held.
core::Error readChunked(ConnReader& in, std::string& out, std::size_t limit) {
  constexpr std::size_t kMaxChunkLineBytes = 4096;
  for (;;) {
    auto line = in.readUntil("\r\n", kMaxChunkLineBytes);
    if (!line) return line.error();
    std::string_view sizeText = trimBlanks(std::string_view(*line).substr(0, line->find(';')));
    auto size = parseNumber(sizeText, 16);
    if (!size) return errMalformed();
    if (*size == 0) return {};  // trailers are not needed: the connection is not reused
    std::size_t room = limit - out.size();
    if (*size >= room) return in.readInto(out, room, false);
    if (auto e = in.readInto(out, *size, false)) return e;
    std::string crlf;
    if (auto e = in.readInto(crlf, 2, false)) return e;
    if (crlf != "\r\n") return errMalformed();
  }
}

core::Result<HttpAnswer> exchange(core::Conn& conn, const HttpPost& post) {
  std::string request =
      "POST " + post.path + " HTTP/1.1\r\nHost: " + post.address +
      "\r\nAuthorization: " + post.authorization +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(post.body.size()) +
      "\r\nConnection: close\r\n\r\n" + post.body;
  if (auto n = conn.Write(core::as_bytes(request)); !n) return n.error();
  return ReadAnswer(conn, post.bodyLimit);
}

}  // namespace

core::Result<HttpAnswer> ReadAnswer(core::Conn& conn, std::size_t bodyLimit) {
  ConnReader in(conn);
  auto headText = in.readUntil("\r\n\r\n", kMaxHeaderBytes);
  if (!headText) return headText.error();
  auto head = parseHead(*headText);
  if (!head) return head.error();
  HttpAnswer answer{head->status, {}};
  if (answer.status != 200) return answer;
  core::Error err;
  if (head->chunked)
    err = readChunked(in, answer.body, bodyLimit);
  else if (head->contentLength)
    err = in.readInto(answer.body, std::min<std::uint64_t>(*head->contentLength, bodyLimit), false);
  else
    err = in.readInto(answer.body, bodyLimit, true);
  if (err) return err;
  return answer;
}

core::Result<HttpAnswer> PostJSON(const core::Context& ctx, const HttpPost& post) {
  const std::string what = "Post \"http://" + post.address + post.path + "\"";
  core::Context call = ctx.WithTimeout(post.timeLimit);
  auto conn = core::DialTcp(call, post.address);
  if (!conn) {
    if (call.Done()) return core::Error::Wrap(what, call.Err());
    return core::Error::Wrap(what, conn.error());
  }
  // The deadline bounds every read and write; the context's end closes the connection so that
  // a blocked read returns at once. The callback holds its own reference, since it may still be
  // running on the cancelling thread when this call returns.
  std::shared_ptr<core::FdConn> shared = std::move(*conn);
  if (auto deadline = call.Deadline()) shared->SetDeadline(*deadline);
  auto closeOnEnd = call.OnCancel([shared] { shared->Close(); });
  auto answer = exchange(*shared, post);
  closeOnEnd.release();
  shared->Close();
  if (!answer) {
    if (call.Done()) return core::Error::Wrap(what, call.Err());
    return core::Error::Wrap(what, answer.error());
  }
  return answer;
}

}  // namespace velmor::agent
