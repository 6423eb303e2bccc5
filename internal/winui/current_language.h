// The language the window shows its texts in. The window thread sets it; tasks of other threads
// (sending a command, the new-IP request) translate their messages with it too, so it is read
// and written under a lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace velmor::winui {

class CurrentLanguage {
 public:
  void Set(std::string code);
  std::string Get() const;

  // The display text of a Russian text in the current language; while no language is set, in
  // the language of the stored preference.
  std::string tr(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::string code_;  // guarded by mu_
};

}  // namespace velmor::winui
