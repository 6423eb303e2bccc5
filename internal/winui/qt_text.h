// Text handed to the toolkit: our strings are UTF-8, and so is what the toolkit reads them as.
#pragma once

#include <QString>
#include <string_view>

namespace velmor::winui {

inline QString qt(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace velmor::winui
