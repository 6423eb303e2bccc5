/*
 * Builds the installer's file name from a version: 1.2.3 gives Velmor-Setup-1.2.3.exe.
 */
#include "updater/check.h"

namespace velmor::updater {

std::string installerName(std::string_view version) {
  return "Velmor-Setup-" + std::string(version) + ".exe";
}

}  // namespace velmor::updater
