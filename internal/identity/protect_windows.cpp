// windows.h (through core/win32.h) before DPAPI's header.
#include "core/win32.h"

#include <dpapi.h>

#include "identity/protect.h"

namespace velmor::identity {

namespace {

using core::Bytes;
using core::ByteView;
using core::Error;
using core::Result;

// The output buffer that DPAPI allocates, freed on every way out.
class SystemBlob {
 public:
  SystemBlob() = default;
  ~SystemBlob() { ::LocalFree(blob_.pbData); }
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  DATA_BLOB* get() { return &blob_; }
  Bytes copy() const { return Bytes(blob_.pbData, blob_.pbData + blob_.cbData); }

 private:
  DATA_BLOB blob_{0, nullptr};
};

}  // namespace

// No description, no additional entropy, no prompt: any process of this computer opens what
// another sealed, and no other computer does.
Result<Bytes> protect(ByteView data, Direction direction) {
  if (data.empty()) return ErrEmptyProtected();
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  SystemBlob out;
  if (direction == Direction::protect) {
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, out.get()))
      return core::LastWindowsError("protect");
  } else if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, out.get())) {
    return core::LastWindowsError("unprotect");
  }
  return out.copy();
}

}  // namespace velmor::identity
