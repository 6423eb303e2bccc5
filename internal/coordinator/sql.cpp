/*
 * Reads the cells of a fully fetched result by row and column; bounds are checked in one place so
 * that each typed accessor falls back to a default value instead of failing.
 */
#include "coordinator/sql.h"

namespace velmor::coordinator {

// Both indices are checked against the actual row, so rows of unequal length stay readable; any
// index out of range gives null.
const SqlValue* SqlRows::cell(std::size_t row, std::size_t column) const {
  if (row >= rows_.size() || column >= rows_[row].size()) return nullptr;
  return &rows_[row][column];
}

std::int64_t SqlRows::Int(std::size_t row, std::size_t column) const {
  const SqlValue* v = cell(row, column);
  if (!v) return 0;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return 0;
}

std::string SqlRows::Text(std::size_t row, std::size_t column) const {
  const SqlValue* v = cell(row, column);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* b = std::get_if<core::Bytes>(v)) return std::string(b->begin(), b->end());
  // Text also renders integers in decimal, so 42 becomes "42"; Int does not convert back, and a
  // text cell reads as 0 there.
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  return {};
}

core::Bytes SqlRows::Blob(std::size_t row, std::size_t column) const {
  const SqlValue* v = cell(row, column);
  if (!v) return {};
  if (const auto* b = std::get_if<core::Bytes>(v)) return *b;
  if (const auto* s = std::get_if<std::string>(v)) return core::Bytes(s->begin(), s->end());
  return {};
}

bool SqlRows::IsNull(std::size_t row, std::size_t column) const {
  const SqlValue* v = cell(row, column);
  return !v || std::holds_alternative<std::nullptr_t>(*v);
}

}  // namespace velmor::coordinator
