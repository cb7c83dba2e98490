/* Prints the folders that the shipped OpenSSL DLL has compiled in: its configuration folder,
 * the engines folder and the provider modules folder, one "name: value" line each, as OpenSSL
 * itself reports them. scripts/windows-check builds it against the prefix and runs it beside the
 * folder's libcrypto under Wine. */
#include <stdio.h>

#include <openssl/crypto.h>

int main(void) {
    printf("OPENSSLDIR: %s\n", OpenSSL_version(OPENSSL_DIR));
    printf("ENGINESDIR: %s\n", OpenSSL_version(OPENSSL_ENGINES_DIR));
    printf("MODULESDIR: %s\n", OpenSSL_version(OPENSSL_MODULES_DIR));
    return 0;
}
