/*
 * Checks how peers are given distinct names. One test feeds a sent name, an address and the names
 * already held into PeerNames::distinct and compares the name listed. A second test drives a
 * PeerNames table through take and release until it is empty.
 */
#include "rtp/PeerNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// One row: the name the peer sent, the names others already hold, and the name it should be listed
// under; label is printed on failure.
struct NameCase {
    const char* label;
    std::string sent;
    std::set<std::string> held;
    std::string listed;
};

// Trace of the third row: "Studio" and "Studio (2)" are held, so 2 is taken; 3 is free, so "Studio
// (3)" wins even though 4 is held. An empty sent name falls back to the address, which is itself
// numbered if held.
const std::vector<NameCase> kCases = {
    {"a free name is its own", "Studio", {"Booth"}, "Studio"},
    {"a held name is numbered from 2", "Studio", {"Studio"}, "Studio (2)"},
    {"the lowest free number", "Studio", {"Studio", "Studio (2)", "Studio (4)"}, "Studio (3)"},
    {"a number freed is taken again", "Studio", {"Studio", "Studio (3)"}, "Studio (2)"},
    {"no name: the address", "", {}, "192.0.2.5:5004"},
    {"no name from an address already listed", "", {"192.0.2.5:5004"}, "192.0.2.5:5004 (2)"},
    {"a name that looks numbered is a name", "Studio (2)", {"Studio (2)"}, "Studio (2) (2)"},
    {"case tells names apart", "studio", {"Studio"}, "studio"},
};

}  // namespace

TEST(PeerNames, EveryPeerGoesByANameNoOtherHolds) {
    for (const auto& c : kCases) {
        // distinct sees what is held only through this predicate, so the row's set stands in for a
        // table.
        const auto held = [&](const std::string& n) { return c.held.count(n) > 0; };
        EXPECT_EQ(PeerNames::distinct(c.sent, "192.0.2.5:5004", held), c.listed) << c.label;
    }
}

TEST(PeerNames, TheTableHoldsOnlyTheNamesTakenAndNotReleased) {
    PeerNames names;
    EXPECT_EQ(names.take("Studio", "10.0.0.1:5004"), "Studio");
    EXPECT_EQ(names.take("Studio", "10.0.0.2:5004"), "Studio (2)");
    EXPECT_EQ(names.take("", "10.0.0.3:5004"), "10.0.0.3:5004");
    // Only the bare name is freed here; "Studio (2)" stays held, so the next "Studio" gets the
    // bare name back rather than a number.
    names.release("Studio");
    EXPECT_EQ(names.take("Studio", "10.0.0.4:5004"), "Studio") << "a freed name goes to the next that sends it";
    for (const char* n : {"Studio", "Studio (2)", "10.0.0.3:5004"}) names.release(n);
    // "" was never taken; releasing it must leave the count at zero rather than disturb it.
    names.release("");
    EXPECT_EQ(names.size(), 0u);
}
