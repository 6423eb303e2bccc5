// The Windows form of LockData in its two parts, which the tests reach one at a time: the access
// rule an entry receives, and the walk that visits the entries in order and refuses reparse
// points. Included only by *_windows.cpp files and their tests.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/win32.h"

namespace velmor::platform {

// The access rule in SDDL: a protected DACL that allows full access to the local system and to
// the Administrators, inherited by what a directory will hold ("OICI") and by nothing below a
// file.
std::string privateAccessRule(bool directory);

// An entry of the walk, open without following a reparse point and with the rights to read and
// change its access rule; path is the one LockData reports.
using VisitEntry =
    std::function<core::Error(HANDLE entry, const std::string& path, bool directory)>;

// LockData's walk: dir, then depth first the entries of each directory in lexical order of their
// UTF-8 names. A reparse point (a symbolic link, a junction, a mount point), the root included,
// stops it with "unexpected link in private data: <path>" before it is visited; so does the
// first error of visit. An entry removed since its directory was listed is passed over.
core::Error walkPrivateData(const std::string& dir, const VisitEntry& visit);

}  // namespace velmor::platform
