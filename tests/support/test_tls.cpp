/*
 * Builds a small certificate chain in memory with OpenSSL and writes it out as PEM files. A
 * self-signed CA is made first, because its key signs the server certificate and its subject
 * becomes that certificate's issuer. The CA's private key is never written, so nothing more can be
 * signed with it once make_test_tls returns. A failed step that is checked throws
 * std::runtime_error naming the step.
 */
#include "tests/support/test_tls.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kavrel::test {
namespace {

// Takes the OpenSSL free function as a template argument, so the deleter holds no state and each
// handle is freed on every path, exceptions included.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context tells OpenSSL which certificates a value refers to: "hash", for one, is worked out
// from the public key of `cert`, which must therefore be set already.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, at the end because of -1, so the extension made here is still
    // ours to free.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A null `issuer` makes a self-signed CA, and `issuer_key` must then be the certificate's own key;
// otherwise the result is a server certificate signed by `issuer`.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until seven days ahead, so a clock that is slightly behind does not
    // reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    check(file != nullptr, "cannot create file");
    const bool ok = write(file);
    // Closed before the result is checked, so a failed write does not leak the file when check
    // throws.
    std::fclose(file);
    check(ok, "cannot write file");
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& directory) {
    const Key ca_key = make_key();
    const Cert ca = make_cert(ca_key.get(), "Kavrel test CA", nullptr, ca_key.get(), 1);
    const Key server_key = make_key();
    const Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);

    TestTls tls{directory / "test-ca.pem", directory / "server-cert.pem",
                directory / "server-key.pem"};
    write_pem(tls.ca_file, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    write_pem(tls.cert_file, [&](std::FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
    // Without a cipher the key is stored unencrypted, so a server can load it with no passphrase.
    write_pem(tls.key_file, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1;
    });
    return tls;
}

}  // namespace kavrel::test
