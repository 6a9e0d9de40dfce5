/*
 * Checks ShareLimits::of and DoorShares. ShareLimits::of splits a door's places into a remote
 * share, a per-address cap and an unproven cap, and the places outside the remote share stay
 * reserved for loopback. DoorShares hands out tickets as shared_ptr<void>: holding a ticket holds
 * a place, and dropping the last copy gives it back. admit with a third argument of true takes a
 * ticket under the unproven cap, and prove takes a ticket out of that count once.
 */
#include "core/DoorShares.h"

#include <Poco/Net/IPAddress.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

Poco::Net::IPAddress host(int i) { return Poco::Net::IPAddress("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)); }

struct ShareCase {
    int places;
    int parts;
    ShareLimits expected;
};

TEST(DoorShares, SmallAndLargeDoorsShareTheirPlaces) {
    // Example rows: with 64 places the remote share is 48 whatever the parts, and the per-address
    // cap is 8 for 6 parts, 16 for 3 and 47 for 0. With 0 or 1 places nothing goes to remote
    // hosts.
    const ShareCase cases[] = {
        {0, 6, {0, 0}},    {1, 6, {0, 0}},      {2, 6, {1, 1}},      {3, 6, {2, 1}},     {4, 6, {2, 1}},
        {5, 6, {3, 2}},    {6, 6, {4, 2}},      {7, 6, {5, 2}},      {8, 6, {6, 2}},     {3, 3, {2, 1}},
        {5, 3, {3, 2}},    {8, 3, {6, 2}},      {8, 0, {6, 5}},      {5, 0, {3, 2}},     {2, 0, {1, 1}},
        {64, 6, {48, 8}},  {64, 3, {48, 16}},   {64, 0, {48, 47}},   {128, 6, {96, 16}}, {200, 6, {150, 25}},
        {256, 6, {192, 32}}, {256, 3, {192, 64}}, {256, 1, {192, 191}},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE("places " + std::to_string(c.places) + ", parts " + std::to_string(c.parts));
        const ShareLimits limits = ShareLimits::of(c.places, c.parts);
        EXPECT_EQ(limits.remote, c.expected.remote);
        EXPECT_EQ(limits.perAddress, c.expected.perAddress);
    }
}

TEST(DoorShares, EveryDoorKeepsLoopbacksReserveAndNoAddressHoldsEveryRemotePlace) {
    std::vector<int> sizes;
    for (int places = 1; places <= 8; ++places) sizes.push_back(places);
    for (int places = 64; places <= 256; ++places) sizes.push_back(places);
    for (const int places : sizes)
        for (int parts = 0; parts <= 6; ++parts) {
            SCOPED_TRACE("places " + std::to_string(places) + ", parts " + std::to_string(parts));
            const ShareLimits limits = ShareLimits::of(places, parts);
            const int reserve = places - limits.remote;
            // The loopback reserve is at least a quarter of the places and never below 2 from 4
            // places up. For example, 256 places leave 64 and 8 places leave 2.
            EXPECT_GE(reserve, places >= 4 ? std::max(2, places / 4) : 1) << "loopback keeps its places";
            EXPECT_GE(limits.remote, places >= 2 ? 1 : 0) << "remote hosts get a place where there is room";
            EXPECT_GE(limits.perAddress, limits.remote > 0 ? 1 : 0);
            if (limits.remote >= 2) {
                EXPECT_LT(limits.perAddress, limits.remote) << "one address never holds them all";
                EXPECT_LT(limits.unproven(), limits.remote) << "those who show no right never hold them all";
            }
            EXPECT_GE(limits.unproven(), limits.remote > 0 ? 1 : 0) << "a host can come in to show its right";

            // Hosts take what they may; the share ends where it says, and loopback is never refused.
            const auto shares = std::make_shared<DoorShares>(limits);
            std::vector<std::shared_ptr<void>> held;
            // Each host tries one more time than its cap allows, so the cap is exercised. The
            // bound h <= remote stops the loop if fewer places are granted than expected.
            for (int h = 0; static_cast<int>(held.size()) < limits.remote && h <= limits.remote; ++h)
                for (int i = 0; i <= limits.perAddress; ++i)
                    if (auto ticket = shares->admit(host(h)).ticket) held.push_back(std::move(ticket));
            EXPECT_EQ(static_cast<int>(held.size()), limits.remote);
            // This host has not been tried yet, so its refusal comes from the full remote share
            // and not from a per-address cap.
            EXPECT_FALSE(shares->admit(host(limits.remote + 1)).ticket);
            // Loopback gets a ticket even with the remote share full.
            EXPECT_TRUE(shares->admit(Poco::Net::IPAddress("127.0.0.1")).ticket);
        }
}

TEST(DoorShares, ThoseWhoHaveNotShownTheRightLeaveTheOthersTheirPlaces) {
    const ShareLimits limits = ShareLimits::of(8);
    ASSERT_EQ(limits.unproven(), 3);
    const auto shares = std::make_shared<DoorShares>(limits);
    std::vector<std::shared_ptr<void>> unproven, proven;
    // Four hosts ask up to their cap without proof, yet only unproven() tickets are granted in
    // total.
    for (int h = 0; h < 4; ++h)
        for (int i = 0; i < limits.perAddress; ++i)
            if (auto ticket = shares->admit(host(h), false, true).ticket) unproven.push_back(std::move(ticket));
    EXPECT_EQ(static_cast<int>(unproven.size()), limits.unproven());
    // A host turned away by the unproven cap is told RemoteFull, even though proven places are
    // still free.
    EXPECT_EQ(shares->admit(host(9), false, true).refusal, DoorShares::Refusal::RemoteFull);
    // Proven admits fill the remote places that the unproven cap leaves free.
    for (int h = 10; static_cast<int>(proven.size()) < limits.remote - limits.unproven(); ++h)
        proven.push_back(shares->admit(host(h)).ticket);
    EXPECT_EQ(std::count(proven.begin(), proven.end(), nullptr), 0) << "the others find theirs";
    // Dropping the ticket gives its place back, and the waiting host 9 can then come in.
    unproven.pop_back();
    EXPECT_TRUE(shares->admit(host(9), false, true).ticket) << "a place given back is free again";
}

TEST(DoorShares, AHolderThatShowsTheRightLaterLeavesItsUnprovenPlace) {
    const ShareLimits limits = ShareLimits::of(8);
    const auto shares = std::make_shared<DoorShares>(limits);
    std::vector<std::shared_ptr<void>> held;
    for (int h = 0; h < limits.unproven(); ++h) held.push_back(shares->admit(host(h), false, true).ticket);
    ASSERT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
    ASSERT_FALSE(shares->admit(host(20), false, true).ticket);
    // The first prove moves this ticket out of the unproven count, freeing one unproven place for
    // host 20.
    shares->prove(held.front());
    shares->prove(held.front());  // once only: a second proof frees no other place
    auto newcomer = shares->admit(host(20), false, true).ticket;
    EXPECT_TRUE(newcomer) << "the proven place no longer counts";
    // Host 21 is refused because the newcomer took the only unproven place that was freed.
    EXPECT_FALSE(shares->admit(host(21), false, true).ticket);
    // The proven place given back frees no unproven one: the newcomer still counts.
    held.clear();
    // Clearing held dropped every earlier ticket, but the newcomer still holds one unproven place,
    // so only unproven() - 1 more fit.
    for (int h = 30; h < 30 + limits.unproven() - 1; ++h) held.push_back(shares->admit(host(h), false, true).ticket);
    EXPECT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
    EXPECT_FALSE(shares->admit(host(40), false, true).ticket);
    // Proving a loopback ticket leaves the remote count untouched.
    shares->prove(shares->admit(Poco::Net::IPAddress("127.0.0.1")).ticket);
    // The newcomer plus the unproven() - 1 hosts added after it make exactly unproven() remote
    // places held.
    EXPECT_EQ(shares->remoteHeld(), limits.unproven());
}

}  // namespace
