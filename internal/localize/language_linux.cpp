// The user's interface language on Linux comes from the locale variables of the environment.
#include <cstdlib>

#include "localize/language.h"

namespace velmor::localize {

std::string SystemLanguage() {
  return SystemLanguageFrom([](const char* name) { return std::getenv(name); });
}

}  // namespace velmor::localize
