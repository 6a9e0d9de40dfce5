/*
 * Runs the ip command through the shell, inside another process's network namespace via nsenter
 * when a pid is given. It creates a veth pair, gives both ends addresses, brings links up or down,
 * and adds many far addresses in one batch. Output is discarded, and any nonzero exit throws with
 * the command text.
 */
#include "support/VethLink.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// pid 0 means the current namespace, so the command runs without nsenter.
std::string inside(pid_t side) { return side == 0 ? "" : "nsenter -t " + std::to_string(side) + " -n "; }

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

void VethLink::create(pid_t nearSide, pid_t farSide) {
    const std::string near = inside(nearSide), far = inside(farSide);
    // The peer end is created directly in the far process's namespace.
    run(near + "ip link add qvveth0 type veth peer name qvveth1 netns " + std::to_string(farSide));
    run(near + "ip addr add " + kNearAddress + "/24 dev qvveth0");
    run(near + "ip link set qvveth0 up");
    // Far hosts beyond the first block are reached through the pair too.
    run(near + "ip route add 10.77.0.0/16 dev qvveth0");
    run(far + "ip addr add " + kFarAddress + "/24 dev qvveth1");
    run(far + "ip link set qvveth1 up");
    run(far + "ip link set lo up");
}

void VethLink::setFarSideUp(pid_t farSide, bool up) {
    run(inside(farSide) + "ip link set qvveth1 " + (up ? "up" : "down"));
}

std::vector<std::string> VethLink::addFarAddresses(pid_t farSide, int count) {
    constexpr int kPerBlock = 240;
    std::vector<std::string> added;
    // One `ip` for all of them: hundreds of hosts are set up in a moment.
    std::string batch;
    for (int i = 0; i < count; ++i) {
        const std::string address =
            "10.77." + std::to_string(i / kPerBlock) + "." + std::to_string(10 + i % kPerBlock);
        // Only the first block is added as /24; later blocks are added as single /32 hosts.
        batch += "addr add " + address + (i < kPerBlock ? "/24" : "/32") + " dev qvveth1\n";
        added.push_back(address);
    }
    // When count is 0, no command runs and the list comes back empty.
    if (count > 0) run("printf '" + batch + "' | " + inside(farSide) + "ip -batch -");
    return added;
}
