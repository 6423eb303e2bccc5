/*
 * Takes the local fields from localtime_r, and the offset from its tm_gmtoff in seconds east of
 * UTC.
 */
#include <time.h>

#include "uilog/local_time.h"

namespace velmor::uilog {

LocalTime localTime(std::time_t at) {
  LocalTime out;
  ::localtime_r(&at, &out.fields);
  out.offsetSeconds = out.fields.tm_gmtoff;
  return out;
}

}  // namespace velmor::uilog
