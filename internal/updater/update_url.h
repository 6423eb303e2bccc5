// The parts of an absolute address that the update rules look at. Parsed here, strictly and
// without normalising anything, so that what is compared is exactly what was written: no case
// folding of the host, no decoding of the host, no removal of dot segments.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmor::updater {

struct UpdateURL {
  std::string scheme;     // lower case
  std::string host;       // the authority after any user information, port included as written
  bool userInfo = false;  // an "@" in the authority
  std::string path;       // percent-decoded
};

// Fails on anything but "scheme://authority/path?query#fragment" forms without blanks or
// control characters, and on a broken percent escape in the path.
core::Result<UpdateURL> parseURL(std::string_view text);

// A host name alone, as an update host must be: no scheme, port, path, user or blank.
bool plainHost(std::string_view host);

// https on exactly this host: no port, no other letter case.
bool onHost(const UpdateURL& url, std::string_view host);

}  // namespace velmor::updater
