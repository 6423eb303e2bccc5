/*
 * The constructor saves the old value, or none if unset, then sets; the destructor restores or
 * removes.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace velmor::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, previous_); }

}  // namespace velmor::testing
