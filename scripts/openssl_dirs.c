/* Prints the folders that the shipped OpenSSL DLL has compiled in, as OpenSSL itself reports
 * them ("OPENSSLDIR: \"...\"", then ENGINESDIR and MODULESDIR): its configuration folder, the
 * engines folder and the provider modules folder. scripts/windows-check builds it against the
 * prefix and runs it beside the folder's libcrypto under Wine. */
#include <stdio.h>

#include <openssl/crypto.h>

int main(void) {
    puts(OpenSSL_version(OPENSSL_DIR));
    puts(OpenSSL_version(OPENSSL_ENGINES_DIR));
    puts(OpenSSL_version(OPENSSL_MODULES_DIR));
    return 0;
}
