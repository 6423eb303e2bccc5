// The user's interface language on Windows is the system's setting for the user.
#include "core/win32.h"
#include "localize/language.h"

namespace velmor::localize {

std::string SystemLanguage() { return LanguageOfLangId(::GetUserDefaultUILanguage()); }

}  // namespace velmor::localize
