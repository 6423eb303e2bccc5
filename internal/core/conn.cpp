/*
 * Calls Read until the buffer is full, telling an end before any byte (ErrEOF) from an end
 * part-way through (ErrUnexpectedEOF).
 */
#include "core/conn.h"

namespace velmor::core {

Error ReadFull(Conn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      if (n.error().is(ErrEOF())) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace velmor::core
