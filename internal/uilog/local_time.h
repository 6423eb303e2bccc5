// The local time of a moment in the zone the C library follows (TZ when it is set, else the
// system's zone), with that zone's offset from UTC at that moment.
#pragma once

#include <ctime>

namespace velmor::uilog {

struct LocalTime {
  std::tm fields{};
  long offsetSeconds = 0;  // east of Greenwich is positive
};

LocalTime localTime(std::time_t at);

}  // namespace velmor::uilog
