// Network passwords are kept only as salted, slow hashes (PBKDF2-HMAC-SHA256).
#pragma once

#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::coordinator {

struct PasswordHash {
  core::Bytes salt;
  core::Bytes hash;
};

core::Result<PasswordHash> HashPassword(std::string_view password);
bool CheckPassword(std::string_view password, const PasswordHash& stored);

}  // namespace velmor::coordinator
