// Certificates made at test time for the local TLS servers: a test CA and a server certificate
// for 127.0.0.1 and localhost signed by it. Clients under test trust `ca_file`; verification
// stays on.
#pragma once

#include <filesystem>

namespace kavrel::test {

struct TestTls {
    std::filesystem::path ca_file;    // PEM certificate of the test CA
    std::filesystem::path cert_file;  // PEM server certificate (127.0.0.1, localhost)
    std::filesystem::path key_file;   // PEM private key of the server certificate
};

// Writes the three files into `directory` (which must exist).
TestTls make_test_tls(const std::filesystem::path& directory);

}  // namespace kavrel::test
