/*
 * Builds the error of a failed run by joining the path, the cause's text and the trimmed output.
 */
#include "platform/run_failure.h"

namespace velmor::platform {

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  // Output that is empty or all white space gives an empty tail, so the text then ends in ": ".
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

core::Error runFailure(const std::string& path, const core::Error& cause, std::string_view output) {
  return core::Error::WithCause(path + ": " + cause.text() + ": " + trimSpace(output), cause);
}

}  // namespace velmor::platform
