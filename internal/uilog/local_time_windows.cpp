#include <time.h>

#include "uilog/local_time.h"

namespace velmor::uilog {

// The Windows C library keeps no offset in its broken-down time: the offset is how far the
// local fields, read back as UTC, lie from the moment itself.
LocalTime localTime(std::time_t at) {
  LocalTime out;
  ::localtime_s(&out.fields, &at);
  std::tm asUtc = out.fields;
  out.offsetSeconds = static_cast<long>(::_mkgmtime(&asUtc) - at);
  return out;
}

}  // namespace velmor::uilog
