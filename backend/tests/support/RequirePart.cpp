/*
 * Helpers behind QV_REQUIRE_PART: each missing* check runs a probe and returns a reason text, or
 * nothing when the part is present, and missingPartsAllowed chooses between skipping and failing.
 */
#include "support/RequirePart.h"

#include "support/PrivateNetwork.h"

#include <cstdlib>

namespace qvtest {

namespace {

// Runs through the shell with all output discarded; true only on exit status 0. The command text
// reaches the shell unquoted.
bool runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool missingPartsAllowed() {
    const char* allow = std::getenv("QV_ALLOW_MISSING_PARTS");
    // Only the exact text "1" allows it; "true" or "yes" do not.
    return allow && std::string(allow) == "1";
}

std::string missingPartMessage(const std::string& why) {
    return "missing part: " + why +
           ". scripts/setup installs the Debian packages and scripts/test the npm peers; the tests run as root. "
           "Set QV_ALLOW_MISSING_PARTS=1 to skip such tests instead (never in CI).";
}

std::optional<std::string> missingCommand(const std::string& command, const std::string& debianPackage) {
    if (runs("command -v " + command)) return std::nullopt;
    return command + " is not installed (Debian package " + debianPackage + ")";
}

std::optional<std::string> missingPythonModule(const std::string& module, const std::string& debianPackage) {
    if (runs("/usr/bin/python3 -c 'import " + module + "'")) return std::nullopt;
    return "/usr/bin/python3 cannot import " + module + " (Debian package " + debianPackage + ")";
}

// When it succeeds, the calling thread stays in the new private network afterwards.
std::optional<std::string> missingPrivateNetwork() {
    if (enterPrivateNetwork()) return std::nullopt;
    return "no private network namespace could be made (unshare needs root)";
}

}  // namespace qvtest
