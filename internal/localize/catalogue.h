// The text catalogue: every user-visible text is written in Russian where it is used, and the
// Russian text itself is the key under which its English and Armenian texts are found. The
// catalogue is parsed once from a text compiled into the program and never changes afterwards,
// so any task may read it without a lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace velmor::localize {

struct Translation {
  std::string english;
  std::string armenian;
};

class Catalogue {
 public:
  // Parses the catalogue format: lines separated by a line feed (a carriage return ending a line
  // is dropped, a UTF-8 byte order mark at the very start is skipped); a line split at every "|"
  // into exactly three fields is an entry (key, English, Armenian), taken as it stands with its
  // blanks; every other line is ignored; a repeated key keeps the later entry.
  static Catalogue Parse(std::string_view source);

  // The translation of a key compared byte for byte, or nullptr.
  const Translation* Find(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }
  const std::map<std::string, Translation, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, Translation, std::less<>> entries_;
};

// The catalogue text shipped with the program.
std::string_view ShippedCatalogueText();

// The shipped catalogue, parsed on first use (thread-safe) and read-only afterwards.
const Catalogue& Shipped();

}  // namespace velmor::localize
