// Reparse points for the Windows suites: links to directories at paths of their choosing, removed
// again (the link, never what it leads to) when the owner goes.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace velmor::testing {

// Declare it after the scratch directories it links in and to: it must go first, since removing
// a tree that holds a link can reach through it.
class DirectoryLinks {
 public:
  DirectoryLinks() = default;
  ~DirectoryLinks();
  DirectoryLinks(const DirectoryLinks&) = delete;
  DirectoryLinks& operator=(const DirectoryLinks&) = delete;

  // Makes link (which must not exist) a link to the directory target. Windows gets a junction;
  // Wine, which keeps no reparse points of its own, gets a Unix symbolic link, which it shows to
  // Windows programs as a reparse point when it leads to a directory.
  core::Error Make(const std::string& link, const std::string& target);

 private:
  struct Made {
    std::wstring path;
    bool unix;
  };
  std::vector<Made> made_;
};

}  // namespace velmor::testing
