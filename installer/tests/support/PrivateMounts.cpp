/*
 * Builds a command that runs argv under unshare in its own private mount namespace, where a small
 * bash script bind-mounts each source over its target, in the order given, and then execs argv.
 */
#include "support/PrivateMounts.h"

#include <stdexcept>

namespace fs = std::filesystem;

std::vector<std::string> inPrivateMounts(const std::vector<Bind>& binds, const std::vector<std::string>& argv) {
    // "private-mounts" becomes $0 and the bind count $1; the script shifts two words per bind, so
    // what is left is argv for exec.
    std::vector<std::string> out{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c",
                                 R"(set -e
n=$1
shift
while [ "$n" -gt 0 ]; do
  mount --bind "$1" "$2"
  shift 2
  n=$((n - 1))
done
exec "$@")",
                                 "private-mounts", std::to_string(binds.size())};
    for (const auto& bind : binds) {
        if (bind.target == "/Library" && !fs::exists("/Library")) fs::create_directory("/Library");
        if (!fs::exists(bind.target)) throw std::runtime_error(bind.target + " is missing: nothing to bind over");
        out.push_back(bind.source.string());
        out.push_back(bind.target);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}
