/*
 * Keeps the window's language code behind a mutex, and translates through it for any thread.
 */
#include "winui/current_language.h"

#include "settings/preferences.h"
#include "localize/language.h"
#include "localize/text.h"

namespace velmor::winui {

void CurrentLanguage::Set(std::string code) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
}

std::string CurrentLanguage::Get() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::string CurrentLanguage::tr(std::string_view text) const {
  std::string code = Get();
  // The preferences are read again on each call while no code is set, outside the lock.
  if (code.empty()) code = localize::Language(settings::ReadPreferences().preferences.Language);
  return localize::Text(code, text);
}

}  // namespace velmor::winui
