/*
 * Builds immutable error values: each Error shares a const Rep holding text, kind, errno and
 * cause, so copying is cheap and wrapping puts a new node in front of the old chain. The queries
 * walk that chain outward to inward, and is() compares nodes by address. The sentinels are
 * function-local statics, so each call returns the same node and is() can recognise them through
 * any wrapping.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace velmor::core {

namespace {

// The words for the network codes, as glibc has them: some C libraries (Windows') know only the
// classic codes and would say "Unknown error" for these.
const char* describe(int code) {
  switch (code) {
    case ECONNREFUSED:
      return "Connection refused";
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ETIMEDOUT:
      return "Connection timed out";
    case EHOSTUNREACH:
      return "No route to host";
    case ENETUNREACH:
      return "Network is unreachable";
    case ENETDOWN:
      return "Network is down";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EINPROGRESS:
      return "Operation now in progress";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case EMSGSIZE:
      return "Message too long";
    case ENOTSOCK:
      return "Socket operation on non-socket";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case ECANCELED:
      return "Operation canceled";
    case EBADMSG:
      return "Bad message";
    default:
      return std::strerror(code);
  }
}

}  // namespace

struct Error::Rep {
  std::string text;
  ErrorKind kind = ErrorKind::plain;
  int code = 0;
  std::shared_ptr<const Rep> cause;
};

Error Error::New(std::string text, ErrorKind kind) {
  // Only SystemText sets a nonzero code; errors built here carry code 0 and no cause.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind, 0, nullptr}));
}

Error Error::System(std::string_view what, int code) {
  return SystemText(what, code, describe(code));
}

Error Error::SystemText(std::string_view what, int code, std::string_view description) {
  std::string text(what);
  text += ": ";
  text += description;
  // For example, System("connect", ECONNREFUSED) gives "connect: Connection refused" with kind
  // system and code ECONNREFUSED.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), ErrorKind::system, code, nullptr}));
}

Error Error::Fatal(std::string text) { return New(std::move(text), ErrorKind::fatal); }
Error Error::Readiness(std::string text) { return New(std::move(text), ErrorKind::readiness); }

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  // Wrap("dial", ErrEOF()) gives the text "dial: EOF" with kind plain, and its cause is ErrEOF's
  // own node, so is(ErrEOF()) and is_eof still hold.
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), ErrorKind::plain, 0, cause.rep_}));
}

Error Error::Mark(ErrorKind kind, const Error& inner) {
  // The new node has code 0, but inner stays linked as its cause, so has_code and is still find
  // what inner held.
  return Error(std::make_shared<const Rep>(Rep{inner.text(), kind, 0, inner.rep_}));
}

const std::string& Error::text() const {
  // A static empty string lets text() return a reference even for the empty Error.
  static const std::string none;
  return rep_ ? rep_->text : none;
}

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::plain; }
int Error::code() const { return rep_ ? rep_->code : 0; }
Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.rep_) return !rep_;
  // Two errors made separately with equal text never match here, because only node addresses are
  // compared.
  for (auto r = rep_.get(); r; r = r->cause.get())
    if (r == target.rep_.get()) return true;
  return false;
}

bool Error::has_kind(ErrorKind kind) const {
  for (auto r = rep_.get(); r; r = r->cause.get())
    if (r->kind == kind) return true;
  return false;
}

bool Error::has_code(int code) const {
  for (auto r = rep_.get(); r; r = r->cause.get())
    if (r->kind == ErrorKind::system && r->code == code) return true;
  return false;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF", ErrorKind::eof);
  return e;
}
const Error& ErrUnexpectedEOF() {
  // This sentinel has kind plain, so is_eof is false for it.
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("use of closed connection");
  return e;
}
const Error& ErrDeadlineExceeded() {
  // This sentinel and ErrContextDeadline share kind deadline, so is_deadline matches both while
  // is() tells them apart.
  static const Error e = Error::New("i/o timeout", ErrorKind::deadline);
  return e;
}
const Error& ErrCancelled() {
  static const Error e = Error::New("context canceled", ErrorKind::cancelled);
  return e;
}
const Error& ErrContextDeadline() {
  static const Error e = Error::New("context deadline exceeded", ErrorKind::deadline);
  return e;
}

}  // namespace velmor::core
