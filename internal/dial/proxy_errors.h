// The proxy failures the user sees.
#pragma once

#include "core/error.h"

namespace velmor::dial {

// "Ошибка авторизации прокси": HTTP 407, or SOCKS5 method or credentials refused.
const core::Error& ErrProxyAuth();
// "Прокси отклонил соединение": any other HTTP status, SOCKS5 reply code or address type.
const core::Error& ErrProxyRejected();

}  // namespace velmor::dial
