// Errors as values: a text, an optional cause and a kind. Wrapping keeps the cause so that a
// caller further up can still recognise what went wrong (a fatal refusal, an adapter that is not
// ready yet, a cancelled context, a system error code, or one particular sentinel).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmor::core {

enum class ErrorKind {
  plain,
  fatal,      // stop reconnecting: retrying cannot help
  readiness,  // not ready yet: a later attempt may succeed
  cancelled,  // the context was cancelled
  deadline,   // the context's deadline or an I/O deadline passed
  system,     // an operating-system call failed; code() holds errno
  eof,        // the stream ended
};

class Error {
 public:
  // The empty value means "no error"; test with `if (err)`.
  Error() = default;

  static Error New(std::string text, ErrorKind kind = ErrorKind::plain);
  // A system error: "<what>: <strerror(code)>" with code() = code.
  static Error System(std::string_view what, int code);
  // A system error whose description the system gave in words of its own (the Windows message
  // of an error code): "<what>: <description>" with code() = code.
  static Error SystemText(std::string_view what, int code, std::string_view description);
  // The kind-marked errors of the system.
  static Error Fatal(std::string text);
  static Error Readiness(std::string text);

  // "prefix: cause", keeping cause as the cause.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Any text that already embeds the cause's text (formats such as "%s: %w: %s"), keeping
  // cause as the cause.
  static Error WithCause(std::string text, const Error& cause);
  // The same text and cause, marked with a kind (a fatal refusal that still wraps its reason).
  static Error Mark(ErrorKind kind, const Error& inner);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& text() const;
  ErrorKind kind() const;
  int code() const;  // errno of a system error, else 0
  Error cause() const;

  // True when this error or any error in its cause chain is `target` itself (sentinels are
  // compared by identity, never by text).
  bool is(const Error& target) const;
  // True when this error or any cause has the kind.
  bool has_kind(ErrorKind kind) const;
  // True when this error or any cause is a system error with that errno.
  bool has_code(int code) const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool is_fatal(const Error& e) { return e.has_kind(ErrorKind::fatal); }
inline bool is_readiness(const Error& e) { return e.has_kind(ErrorKind::readiness); }
inline bool is_cancelled(const Error& e) { return e.has_kind(ErrorKind::cancelled); }
inline bool is_deadline(const Error& e) { return e.has_kind(ErrorKind::deadline); }
inline bool is_eof(const Error& e) { return e.has_kind(ErrorKind::eof); }

// Shared sentinels.
const Error& ErrEOF();               // "EOF": the stream ended cleanly
const Error& ErrUnexpectedEOF();     // "unexpected EOF": the stream ended inside a unit
const Error& ErrShortWrite();        // "short write"
const Error& ErrClosed();            // "use of closed connection"
const Error& ErrDeadlineExceeded();  // "i/o timeout"
const Error& ErrCancelled();         // "context canceled"
const Error& ErrContextDeadline();   // "context deadline exceeded"

}  // namespace velmor::core
