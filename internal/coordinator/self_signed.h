// A self-signed server certificate: the client pins its SHA-256 and checks its validity period,
// so no authority is involved.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::coordinator {

struct CertificatePem {
  std::string certificate;
  std::string key;
};

core::Result<CertificatePem> MakeSelfSignedCertificate(int valid_days);
// SHA-256 of the DER form of the first certificate in pem.
core::Result<core::Bytes> CertificateFingerprint(const std::string& pem);

}  // namespace velmor::coordinator
