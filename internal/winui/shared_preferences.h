// Noticing that another process changed the preferences file: the service, or a window of
// another session. This process remembers the file's modification time whenever it reads or
// writes the file itself, so that its own writes are not taken for another writer's.
//
// Window thread only.
#pragma once

#include <filesystem>
#include <string>

namespace velmor::winui {

class SharedPreferences {
 public:
  explicit SharedPreferences(std::string path) : path_(std::move(path)) {}

  // Remembers the file's current modification time; a missing file changes nothing.
  void markPreferencesSaved();
  // True once for each modification time after the one remembered (which it then remembers).
  bool changedByAnotherWriter();

 private:
  std::string path_;
  std::filesystem::file_time_type modified_ = std::filesystem::file_time_type::min();
};

}  // namespace velmor::winui
