#pragma once

#include <sys/types.h>

#include <string>

// Joins two network namespaces with a veth pair, each side up with an address of
// 10.77.0.0/24. Each side is given by a process living in it; the near side may be
// 0 for the calling thread's own namespace. The pair goes with the namespaces.
struct VethLink {
    static constexpr const char* kNearAddress = "10.77.0.1";
    static constexpr const char* kFarAddress = "10.77.0.2";
    // Throws std::runtime_error when a step fails.
    static void create(pid_t nearSide, pid_t farSide);
    // Takes the far side's link down or up again. Down, what the near side sends is lost
    // without a word: no reset, no ICMP, as behind a switch that died.
    static void setFarLink(pid_t farSide, bool up);
};
