// pinnedTLS: how every carrier authenticates the coordination server. TLS 1.3 only, no chain or
// host name validation, no server name, no application protocol on TCP; instead the SHA-256 of
// the server's leaf certificate must equal the pin, and the certificate must be within its
// validity period (both ends included). The three refusals are fatal: no other carrier is tried
// after them.
#pragma once

#include <ctime>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "link/tls_config.h"

namespace velmor::dial {

// "Сервер не прислал сертификат"
const core::Error& ErrNoServerCertificate();
// "Сертификат сервера не соответствует этой сборке"
const core::Error& ErrCertificateMismatch();
// "Срок действия сертификата истёк" (also for a certificate that is not valid yet)
const core::Error& ErrCertificateExpired();

// The TLS client configuration for the pin (32 bytes). QUIC carriers add their protocol name to
// a copy.
link::TlsConfig pinnedTLS(core::ByteView pin);

// The check itself, at the instant now (seconds since the epoch): chain is DER, leaf first.
core::Error checkPinnedCertificate(std::span<const core::ByteView> chain, core::ByteView pin,
                                   std::time_t now);

}  // namespace velmor::dial
