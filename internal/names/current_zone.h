// CurrentZone: the zone the responder answers from, replaced whole when the member lists
// change. Its lock is taken alone and only to swap or copy the pointer; a task answers from the
// zone it copied, however long that takes.
#pragma once

#include <memory>
#include <mutex>

#include "names/zone.h"

namespace velmor::names {

class CurrentZone {
 public:
  CurrentZone() : zone_(std::make_shared<const Zone>()) {}

  std::shared_ptr<const Zone> get() const {
    std::lock_guard lock(mu_);
    return zone_;
  }
  // Whether the zone changed.
  bool set(Zone zone) {
    auto next = std::make_shared<const Zone>(std::move(zone));
    std::lock_guard lock(mu_);
    if (*zone_ == *next) return false;
    zone_ = std::move(next);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Zone> zone_;  // guarded by mu_; never null
};

}  // namespace velmor::names
