/*
 * Defines the two proxy errors as function-local statics, so every call returns the same shared
 * object.
 */
#include "dial/proxy_errors.h"

namespace velmor::dial {

const core::Error& ErrProxyAuth() {
  static const core::Error e = core::Error::New("Ошибка авторизации прокси");
  return e;
}

const core::Error& ErrProxyRejected() {
  static const core::Error e = core::Error::New("Прокси отклонил соединение");
  return e;
}

}  // namespace velmor::dial
