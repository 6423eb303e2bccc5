// The update check, shared by the service's schedule and the desktop client's "check for
// updates": fetch the signed manifest, verify it, ask for confirmation, fetch the installer,
// check its digest and keep it in the protected download directory. No file is written before
// all of that holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "updater/http_client.h"

namespace velmor::updater {

// Asked with the new version before the installer is fetched; false declines.
using Confirm = std::function<bool(const std::string& version)>;

// %ProgramData%/Orvantis/updates
std::string downloadDirectory();
// "Velmor-Setup-" + version + ".run", the self-extracting shell script; on Windows ".exe", the
// installer program.
std::string installerName(std::string_view version);

// The check with this machine's settings: the user's proxy from the preferences (the defaults
// when they cannot be read), the update host and release key of the deployment settings, and
// this build's version. Returns the path of the verified installer. ErrNoNewerRelease() and
// ErrUpdateDeclined() are the two outcomes that are not failures; ErrNoUpdateHost() when the
// deployment names no update host. Runs on the caller's task.
core::Result<std::string> checkConfigured(const core::Context& ctx, const Confirm& confirm = {});

// The check with a given client, key and version.
core::Result<std::string> checkConfirmed(const core::Context& ctx, HttpClient& client,
                                         core::ByteView key, std::string_view ownVersion,
                                         const Confirm& confirm = {});

}  // namespace velmor::updater
