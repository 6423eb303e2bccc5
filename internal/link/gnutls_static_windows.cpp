// GnuTLS's header declares its variables dllimport on Windows, as a DLL exports them, so code
// compiled against it reaches gnutls_free through the import pointer __imp_gnutls_free, which
// only a DLL's import library defines. The programs link GnuTLS statically: this defines that
// pointer, to the variable in the static library, for our code and for curl's alike.
extern "C" {
extern void (*gnutls_free)(void*);
void (**__imp_gnutls_free)(void*) = &gnutls_free;
}
