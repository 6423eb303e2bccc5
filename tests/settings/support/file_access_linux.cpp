/*
 * Linux form of MakePrivate: owner read and write only, via chmod.
 */
#include <sys/stat.h>

#include "support/file_access.h"

namespace velmor::testing {

void MakePrivate(const std::string& path) { ::chmod(path.c_str(), 0600); }

}  // namespace velmor::testing
