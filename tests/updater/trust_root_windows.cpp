// Adds a certificate to the user's ROOT store, or removes it: trust_root add|remove <file.der>.
// The Windows tests of the update client run it before their own process first reads the store,
// because Wine reads the ROOT store once per process.
// windows.h first: wincrypt.h takes its types from it.
#include <windows.h>

#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  // The registry store itself: Wine's ROOT system store also holds a copy made once per process,
  // from which a deletion would not reach the registry.
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr || der.empty()) return 1;
  int status = 1;
  if (std::string(argv[1]) == "add") {
    status = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr)
                 ? 0
                 : 1;
  } else if (std::string(argv[1]) == "remove") {
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                           static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = wanted
                               ? ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, wanted, nullptr)
                               : nullptr;
    status = found && ::CertDeleteCertificateFromStore(found) ? 0 : 1;  // frees found
    if (wanted) ::CertFreeCertificateContext(wanted);
  }
  ::CertCloseStore(store, 0);
  return status;
}
