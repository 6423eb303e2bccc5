/*
 * Speaks the HTTP CONNECT handshake: one request with optional Basic credentials, then the status
 * line and header lines read through ReplyReader, with 407 and any other non-200 code mapped to
 * the proxy errors. Bytes the reader took in beyond the blank line go to BufferedProxyConn, which
 * serves them before any further read so server data arriving with the reply is kept.
 */
#include "dial/http_connect.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/bytes.h"
#include "dial/proxy_errors.h"

namespace velmor::dial {
namespace {

// Reads the proxy's reply line by line: fills a buffer of kProxyReplyBufferBytes from the
// connection, never taking more than kProxyReplyLimitBytes in all.
class ReplyReader {
 public:
  explicit ReplyReader(core::Conn& conn) : conn_(conn), buf_(kProxyReplyBufferBytes) {}

  // One line without its "\n" and a "\r" before it.
  core::Result<std::string> ReadLine() {
    std::string line;
    for (;;) {
      auto* start = buf_.data() + r_;
      // Searches only the unread part between r_ and w_.
      auto* nl = static_cast<std::uint8_t*>(std::memchr(start, '\n', w_ - r_));
      if (nl) {
        line.append(reinterpret_cast<char*>(start), static_cast<std::size_t>(nl - start));
        r_ += static_cast<std::size_t>(nl - start) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // A line may span several fills: its partial text is kept and the buffer restarts at zero,
      // so each fill again has the whole 4096 bytes of room.
      line.append(reinterpret_cast<char*>(start), w_ - r_);
      r_ = w_ = 0;
      // End of stream mid-line, including a spent limit, becomes an unexpected-EOF error, so an
      // endless reply fails instead of reading forever.
      if (auto e = fill()) return e.is(core::ErrEOF()) ? core::ErrUnexpectedEOF() : e;
    }
  }

  // What the reader holds beyond the reply.
  core::Bytes Rest() const { return core::Bytes(buf_.begin() + r_, buf_.begin() + w_); }

 private:
  core::Error fill() {
    // Room is the smaller of buffer space and what the limit leaves; after 30720 bytes taken in
    // all, at most 2048 more may be read.
    std::size_t room = std::min(buf_.size() - w_, kProxyReplyLimitBytes - taken_);
    if (room == 0) return core::ErrEOF();  // the limit is spent
    auto n = conn_.Read({buf_.data() + w_, room});
    if (!n) return n.error();
    w_ += *n;
    taken_ += *n;
    return {};
  }

  core::Conn& conn_;
  core::Bytes buf_;
  std::size_t r_ = 0, w_ = 0;
  std::size_t taken_ = 0;
};

core::Error malformed(const std::string& what, const std::string& text) {
  return core::Error::New("malformed HTTP " + what + " \"" + text + "\"");
}

// The status code of an HTTP/1.x status line.
core::Result<int> parseStatus(const std::string& line) {
  auto sp = line.find(' ');
  if (sp == std::string::npos) return malformed("response", line);
  std::string proto = line.substr(0, sp);
  // The protocol must be exactly eight characters, "HTTP/1." followed by one digit.
  if (proto.rfind("HTTP/1.", 0) != 0 || proto.size() != 8 || !std::isdigit(proto[7]))
    return malformed("version", proto);
  std::string code = line.substr(sp + 1, 3);
  // Exactly three digits followed by the end or a space; "200 OK" gives 200, "2000" is refused.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit) ||
      (line.size() > sp + 4 && line[sp + 4] != ' '))
    return malformed("status code", line.substr(sp + 1));
  return std::stoi(code);
}

}  // namespace

// One call serves only buffered bytes or only the connection, never both; once drained, the buffer
// is swapped away to free its memory.
core::Result<std::size_t> BufferedProxyConn::Read(std::span<std::uint8_t> buf) {
  if (offset_ < buffered_.size()) {
    std::size_t n = std::min(buf.size(), buffered_.size() - offset_);
    std::memcpy(buf.data(), buffered_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buffered_.size()) {
      core::Bytes().swap(buffered_);
      offset_ = 0;
    }
    return n;
  }
  return conn_->Read(buf);
}

core::Result<std::unique_ptr<core::Conn>> httpConnect(std::unique_ptr<core::Conn>& conn,
                                                      std::string_view address,
                                                      const ProxySettings& proxy) {
  std::string request =
      "CONNECT " + std::string(address) + " HTTP/1.1\r\nHost: " + std::string(address) + "\r\n";
  if (!proxy.Username.empty() || !proxy.Password.empty())
    request += "Proxy-Authorization: Basic " +
               core::base64_encode(core::as_bytes(proxy.Username + ":" + proxy.Password)) + "\r\n";
  request += "\r\n";
  if (auto w = conn->Write(core::as_bytes(request)); !w) return w.error();

  ReplyReader reader(*conn);
  auto status_line = reader.ReadLine();
  if (!status_line) return status_line.error();
  auto status = parseStatus(*status_line);
  if (!status) return status.error();
  for (;;) {  // header lines up to the empty line
    auto line = reader.ReadLine();
    if (!line) return line.error();
    if (line->empty()) break;
    // A line without a colon is accepted only as a continuation starting with a space or tab.
    if (line->find(':') == std::string::npos && (*line)[0] != ' ' && (*line)[0] != '\t')
      return core::Error::New("malformed MIME header line: " + *line);
  }
  // The headers are read in full before the status is judged.
  if (*status == 407) return ErrProxyAuth();
  if (*status != 200) return ErrProxyRejected();
  // conn is moved only here, so on every earlier return the caller's conn still owns the
  // connection.
  return std::unique_ptr<core::Conn>(
      std::make_unique<BufferedProxyConn>(std::move(conn), reader.Rest()));
}

}  // namespace velmor::dial
