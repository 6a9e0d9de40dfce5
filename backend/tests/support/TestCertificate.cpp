/*
 * Generates, on the first call, a self-signed P-256 certificate and an unencrypted key with
 * openssl in a temporary directory. Every later call gets the same paths.
 */
#include "support/TestCertificate.h"

#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include <chrono>
#include <memory>
#include <stdexcept>

const TestCertificate& testCertificate() {
    // Function-local statics are initialised once even under concurrent first calls, so openssl
    // runs once per program. If the lambda throws, the next call tries again. The directory is
    // built first and so is destroyed last.
    static TempDir dir;
    static const TestCertificate made = [] {
        TestCertificate c{dir.file("cert.pem"), dir.file("key.pem")};
        ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                              "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", c.keyFile, "-out",
                              c.certFile});
        const auto status = openssl.waitExit(std::chrono::seconds(30));
        if (status != 0) throw std::runtime_error("openssl req failed: " + openssl.stderrText());
        return c;
    }();
    return made;
}
