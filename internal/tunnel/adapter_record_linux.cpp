/*
 * Linux accepts a record exactly when its Interface passes validInterfaceName.
 */
#include "tunnel/adapter_record.h"

namespace velmor::tunnel {

core::Error checkRecord(const AdapterRecord& record) {
  if (!validInterfaceName(record.Interface)) return core::Error::New("invalid adapter instance");
  return {};
}

}  // namespace velmor::tunnel
