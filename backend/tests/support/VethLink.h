#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Joins two network namespaces with a veth pair, each side up with an address of
// 10.77.0.0/24, the near side reaching all of 10.77.0.0/16 through it. Each side is
// given by a process living in it; the near side may be 0 for the calling thread's own
// namespace. The pair goes with the namespaces.
struct VethLink {
    static constexpr const char* kNearAddress = "10.77.0.1";
    static constexpr const char* kFarAddress = "10.77.0.2";
    // Throws std::runtime_error when a step fails.
    static void create(pid_t nearSide, pid_t farSide);
    // Takes the far side's end down or up again. Down, the link drops whatever either side
    // sends, with no reset and no ICMP: a cable pulled, a switch that died.
    static void setFarSideUp(pid_t farSide, bool up);
    // Gives the far side `count` more addresses (10.77.0.10 to 10.77.0.249, then on in
    // 10.77.1.0/24 and beyond), as that many hosts of the studio; returns them.
    static std::vector<std::string> addFarAddresses(pid_t farSide, int count);
};
