#include "core/error.h"

#include <cstring>

namespace velmor::core {

struct Error::Rep {
  std::string text;
  ErrorKind kind = ErrorKind::plain;
  int code = 0;
  std::shared_ptr<const Rep> cause;
};

Error Error::New(std::string text, ErrorKind kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind, 0, nullptr}));
}

Error Error::System(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += std::strerror(code);
  return Error(std::make_shared<const Rep>(Rep{std::move(text), ErrorKind::system, code, nullptr}));
}

Error Error::Fatal(std::string text) { return New(std::move(text), ErrorKind::fatal); }
Error Error::Readiness(std::string text) { return New(std::move(text), ErrorKind::readiness); }

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), ErrorKind::plain, 0, cause.rep_}));
}

Error Error::Mark(ErrorKind kind, const Error& inner) {
  return Error(std::make_shared<const Rep>(Rep{inner.text(), kind, 0, inner.rep_}));
}

const std::string& Error::text() const {
  static const std::string none;
  return rep_ ? rep_->text : none;
}

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::plain; }
int Error::code() const { return rep_ ? rep_->code : 0; }
Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::is(const Error& target) const {
  if (!target.rep_) return !rep_;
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
