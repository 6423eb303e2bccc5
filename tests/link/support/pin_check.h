// A minimal certificate check for link tests: the leaf's SHA-256 must equal the pin.
#pragma once

#include "core/crypto.h"
#include "link/tls_config.h"

namespace velmor::testing {

inline const core::Error& ErrTestPin() {
  static const core::Error e = core::Error::Fatal("test pin mismatch");
  return e;
}

inline link::TlsConfig PinnedConfig(core::Bytes pin) {
  link::TlsConfig c;
  c.verify_connection = [pin](std::span<const core::ByteView> chain) -> core::Error {
    if (chain.empty() || core::sha256(chain[0]) != pin) return ErrTestPin();
    return {};
  };
  return c;
}

}  // namespace velmor::testing
