// The proxy password at rest: sealed for this machine before every save, opened after every
// read. The plain password never reaches the file.
#include "core/bytes.h"
#include "dial/proxy_settings.h"
#include "identity/protect.h"

namespace velmor::dial {

core::Error lockPassword(ProxySettings& proxy) {
  if (proxy.PasswordError && proxy.Password.empty()) return {};
  proxy.ProtectedPassword.clear();
  if (proxy.Password.empty()) return {};
  auto sealed = identity::protect(core::as_bytes(proxy.Password), identity::Direction::protect);
  if (!sealed) return sealed.error();
  proxy.ProtectedPassword = core::base64_encode(*sealed);
  return {};
}

void unlockPassword(ProxySettings& proxy) {
  if (proxy.ProtectedPassword.empty()) return;
  auto sealed = core::base64_decode(proxy.ProtectedPassword);
  if (!sealed) {
    proxy.PasswordError = true;
    return;
  }
  if (sealed->empty()) return;
  auto clear = identity::protect(*sealed, identity::Direction::unprotect);
  if (!clear) {
    proxy.PasswordError = true;
    return;
  }
  proxy.Password = std::string(core::as_text(*clear));
}

}  // namespace velmor::dial
