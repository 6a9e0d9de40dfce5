#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

// A test that needs a real part the set-up installs (jackd, node and the npm
// peers, tshark, python3-zeroconf, root for namespaces) fails when it is
// missing, naming the part and how to install it. It is skipped instead only
// when QV_ALLOW_MISSING_PARTS=1 asks for it, on a developer's machine; CI never
// sets it. `whyMissing` is an std::optional<std::string>: empty when present.
#define QV_REQUIRE_PART(whyMissing)                                                     \
    do {                                                                                \
        if (const std::optional<std::string> qvWhyMissing_ = (whyMissing)) {            \
            if (::qvtest::missingPartsAllowed()) GTEST_SKIP() << *qvWhyMissing_;        \
            FAIL() << ::qvtest::missingPartMessage(*qvWhyMissing_);                     \
        }                                                                               \
    } while (false)

namespace qvtest {

// True when QV_ALLOW_MISSING_PARTS=1.
bool missingPartsAllowed();
// The failure text: what is missing, how the set-up installs it, and how to skip instead.
std::string missingPartMessage(const std::string& why);

// Why `command` cannot run here (not on PATH), naming the Debian package that brings it.
std::optional<std::string> missingCommand(const std::string& command, const std::string& debianPackage);
// Why Debian's /usr/bin/python3 cannot import `module`, naming the package that brings it.
std::optional<std::string> missingPythonModule(const std::string& module, const std::string& debianPackage);
// Moves the calling thread into a private network (see PrivateNetwork.h); why it could not.
std::optional<std::string> missingPrivateNetwork();

}  // namespace qvtest
