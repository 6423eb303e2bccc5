/*
 * Parses the catalogue text into a key-ordered map of Translation entries and looks keys up in it.
 * Parse walks the source one line at a time, splitFields cuts each line at its bars, and only
 * lines with exactly three fields become entries. Shipped parses the compiled-in text once and
 * returns that same instance to every caller.
 */
#include "localize/catalogue.h"

#include <vector>

namespace velmor::localize {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Cuts at every bar and keeps empty fields. "a|b|c" gives three fields, "a||b" gives "a", "" and
// "b", and a line without a bar gives one field, the whole line.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto bar = line.find('|');
    fields.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) return fields;
    line.remove_prefix(bar + 1);
  }
}

}  // namespace

Catalogue Catalogue::Parse(std::string_view source) {
  Catalogue catalogue;
  // Only a mark at the very start is skipped. Later marks stay inside their lines.
  if (source.starts_with(kByteOrderMark)) source.remove_prefix(kByteOrderMark.size());
  while (!source.empty()) {
    auto end = source.find('\n');
    std::string_view line = source.substr(0, end);
    source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = splitFields(line);
    // Blank lines and lines with two or four bars are skipped silently, not reported.
    if (fields.size() != 3) continue;
    // A later line with the same key replaces the earlier entry.
    catalogue.entries_.insert_or_assign(
        std::string(fields[0]), Translation{std::string(fields[1]), std::string(fields[2])});
  }
  return catalogue;
}

const Translation* Catalogue::Find(std::string_view key) const {
  // The transparent std::less<> comparator lets a string_view key be looked up without building a
  // std::string.
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

const Catalogue& Shipped() {
  // A function-local static is initialized once, even under concurrent first calls. Every caller
  // then shares this read-only catalogue.
  static const Catalogue catalogue = Catalogue::Parse(ShippedCatalogueText());
  return catalogue;
}

}  // namespace velmor::localize
