// Runs with TZ set to a zone and puts the previous zone back: the C library reads TZ again at
// tzset on both platforms.
#pragma once

#include <time.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace velmor::uilog {

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    tz_.emplace("TZ", std::string(zone));
    ::tzset();
  }
  ~ZoneScope() {
    tz_.reset();
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<velmor::testing::ScopedEnv> tz_;
};

}  // namespace velmor::uilog
