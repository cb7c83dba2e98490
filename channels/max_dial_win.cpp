#include "channels/max_dial.h"

#include <boost/asio/ssl/context.hpp>

// windows.h first: wincrypt.h builds on it.
#include <windows.h>

#include <wincrypt.h>

namespace kavrel::max_dial {

// OpenSSL knows no Windows store: the roots of the system's "ROOT" store are copied into the
// context's own.
void trust_system_roots(boost::asio::ssl::context& tls) {
    X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (!roots) {
        return;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            X509_STORE_add_cert(store, x509);
            X509_free(x509);
        }
    }
    CertCloseStore(roots, 0);
}

}  // namespace kavrel::max_dial
