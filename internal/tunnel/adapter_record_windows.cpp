#include "tunnel/adapter_record.h"
#include "tunnel/device_ids_windows.h"
#include "tunnel/memory_link.h"

namespace velmor::tunnel {

core::Error checkRecord(const AdapterRecord& record) {
  // A record is either the in-memory adapter's or a real adapter's, never both.
  if (record.Memory) {
    if (!record.GUID.empty() || !record.Instance.empty())
      return core::Error::New("invalid adapter instance");
    return checkMemoryLink(*record.Memory);
  }
  if (!parseGUIDText(record.GUID) || !rootNetInstance(record.Instance))
    return core::Error::New("invalid adapter instance");
  return {};
}

}  // namespace velmor::tunnel
