#pragma once

#include <string>

// A self-signed certificate for "localhost" and 127.0.0.1, made once per test
// program with openssl, with its private key (PEM files).
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
};

const TestCertificate& testCertificate();
