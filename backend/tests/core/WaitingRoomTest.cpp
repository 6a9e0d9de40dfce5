/*
 * Checks WaitingRoom, which holds incoming connections until each can be given a place, in a room
 * of fixed size with a head time, a body time and an optional idle time. arrive answers Hold,
 * Bypass or Refuse and may evict one held connection to make room. headCame, bodyCame, began and
 * closing move a connection through its phases. place offers ready connections to a callback,
 * which takes one by returning true. expire removes those whose deadline has passed, and
 * nextDeadline gives the earliest one left. The test supplies every time as a Clock::Micros value.
 */
#include "core/WaitingRoom.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// kHead is the time from arrival, or from a next request's first byte, for the whole request.
// kBody is the shorter time an unproven body gets from its head, capped by the head's deadline.
constexpr Clock::Micros kHead = 15s;
constexpr Clock::Micros kBody = 3s;

Poco::Net::IPAddress ip(const std::string& text) { return Poco::Net::IPAddress(text); }

// A connection's state as a case sets it up: where it stands once its arrival and what
// came of its request have been told.
enum class Came { Nothing, UnprovenHeadAwaitingBody, UnprovenRequest, ProvenRequest, ProvenHeadWithBody };

struct Arriving {
    const char* address;
    Came came = Came::Nothing;
};

// headCame's flags are, in order, whether the request is unproven and whether a body follows; each
// Came value maps to one pair.
void tell(WaitingRoom& room, WaitingRoom::Id id, Came came, Clock::Micros now) {
    switch (came) {
    case Came::Nothing:
        return;
    case Came::UnprovenHeadAwaitingBody:
        room.headCame(id, true, true, now);
        return;
    case Came::UnprovenRequest:
        room.headCame(id, true, false, now);
        return;
    case Came::ProvenRequest:
        room.headCame(id, false, false, now);
        return;
    case Came::ProvenHeadWithBody:
        room.headCame(id, false, true, now);
        return;
    }
}

// Ids are the order of arrival, from 0; all come at time 0.
WaitingRoom filled(std::size_t size, const std::vector<Arriving>& arrivals) {
    // The room is built from {size, head time, body time}. Every arrival here must be held, so
    // callers give at most size arrivals.
    WaitingRoom room({size, kHead, kBody});
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const int id = static_cast<int>(i);
        EXPECT_EQ(room.arrive(id, ip(arrivals[i].address), 0us).verdict, WaitingRoom::Verdict::Hold);
        tell(room, id, arrivals[i].came, 0us);
    }
    return room;
}

// The ids the room offers places to, in its order; none is given one.
std::vector<int> offers(WaitingRoom& room, bool all, Clock::Micros now = 0us) {
    std::vector<int> order;
    room.place(all, now, [&](const WaitingRoom::Seat& seat) {
        order.push_back(seat.id);
        return false;
    });
    return order;
}

}  // namespace

TEST(WaitingRoom, ArrivalsAreHeldBypassedOrTakeTheirPlaceFromTheAddressWithMost) {
    using V = WaitingRoom::Verdict;
    const struct {
        const char* label;
        std::size_t size;
        std::vector<Arriving> held;
        const char* newcomer;
        V verdict;
        // In the loop below the newcomer is id 100, arriving at 1s.
        int evicted;  // -1: none
    } cases[] = {
        {"loopback never waits", 1, {{"10.0.0.1"}}, "127.0.0.1", V::Bypass, -1},
        {"loopback anywhere in its block", 1, {{"10.0.0.1"}}, "127.9.8.7", V::Bypass, -1},
        {"IPv6 loopback", 1, {{"10.0.0.1"}}, "::1", V::Bypass, -1},
        {"room left", 3, {{"10.0.0.1"}, {"10.0.0.2"}}, "10.0.0.3", V::Hold, -1},
        {"full of single heads: the oldest makes way for a newcomer", 3,
         {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}}, "10.0.0.4", V::Hold, 0},
        {"the address with most gives up its oldest", 4,
         {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.2"}, {"10.0.0.3"}}, "10.0.0.4", V::Hold, 1},
        {"of equals, the one holding the oldest", 4,
         {{"10.0.0.3"}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.2"}}, "10.0.0.4", V::Hold, 0},
        {"the address with most does not push out its own", 3,
         {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.2"}}, "10.0.0.1", V::Refuse, -1},
        {"one equal to the most is refused", 2, {{"10.0.0.1"}, {"10.0.0.2"}}, "10.0.0.2", V::Refuse, -1},
        {"heads awaiting a body and unproven requests make way", 3,
         {{"10.0.0.1", Came::ProvenRequest}, {"10.0.0.2", Came::UnprovenHeadAwaitingBody},
          {"10.0.0.3", Came::UnprovenRequest}},
         "10.0.0.4", V::Hold, 1},
        {"a request that showed its right never makes way", 2,
         {{"10.0.0.1", Came::ProvenRequest}, {"10.0.0.1", Came::ProvenRequest}}, "10.0.0.2", V::Refuse, -1},
        {"the proven are not counted to their address's most", 5,
         {{"10.0.0.1", Came::ProvenRequest}, {"10.0.0.1", Came::ProvenRequest}, {"10.0.0.1"}, {"10.0.0.2"},
          {"10.0.0.2"}},
         "10.0.0.3", V::Hold, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WaitingRoom r = filled(c.size, c.held);
        const int id = 100;
        const auto arrival = r.arrive(id, ip(c.newcomer), 1s);
        EXPECT_EQ(arrival.verdict, c.verdict);
        // An eviction is reported through the evicted flag plus evictedId; -1 stands for none.
        EXPECT_EQ(arrival.evicted ? arrival.evictedId : -1, c.evicted);
        EXPECT_EQ(r.holds(id), c.verdict == V::Hold);
        if (c.evicted >= 0) {
            EXPECT_FALSE(r.holds(c.evicted));
        }
    }
}

TEST(WaitingRoom, PlacesGoToEachAddressFirstBeforeAnyAddressSecond) {
    // Places go round by address. Each round takes the next waiting connection of every address,
    // in order of arrival. For the crowd row, round one gives 0, 3, 4, round two gives 1, 5 and
    // round three gives 2.
    const struct {
        const char* label;
        std::vector<const char*> ready;  // in order of arrival
        std::vector<int> order;
    } cases[] = {
        {"one address", {"10.0.0.1", "10.0.0.1"}, {0, 1}},
        {"a crowd's many do not go before a host's one",
         {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.3"},
         {0, 3, 4, 1, 5, 2}},
        {"the earlier first within each round", {"10.0.0.3", "10.0.0.2", "10.0.0.1", "10.0.0.2"}, {0, 1, 2, 3}},
        {"IPv6 addresses are counted apart", {"fd00::1", "fd00::1", "fd00::2"}, {0, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Arriving> arrivals;
        for (const char* address : c.ready) arrivals.push_back({address, Came::ProvenRequest});
        WaitingRoom room = filled(arrivals.size(), arrivals);
        // place(false) offers only those that became ready since the last call. place(true), used
        // once places were given back, offers every ready one again.
        EXPECT_EQ(offers(room, false), c.order) << "as they became ready";
        EXPECT_EQ(offers(room, false), std::vector<int>{}) << "refused ones wait for a place given back";
        EXPECT_EQ(offers(room, true), c.order) << "once places were given back";
    }
}

TEST(WaitingRoom, OnlyThoseNewlyReadyAreOfferedUnlessPlacesWereGivenBack) {
    WaitingRoom room = filled(4, {{"10.0.0.1", Came::ProvenRequest}, {"10.0.0.2"}});
    EXPECT_EQ(offers(room, false), std::vector<int>{0});
    // Id 1's proven head makes it newly ready, so the next place(false) offers it alone.
    room.headCame(1, false, false, 1s);
    EXPECT_EQ(offers(room, false), std::vector<int>{1});
    EXPECT_EQ(offers(room, true), (std::vector<int>{0, 1}));

    // One placed leaves the room; the others wait.
    room.place(true, 1s, [](const WaitingRoom::Seat& seat) { return seat.id == 1; });
    EXPECT_FALSE(room.holds(1));
    EXPECT_TRUE(room.holds(0));
    EXPECT_TRUE(room.anyReady());
}

TEST(WaitingRoom, EveryPhaseEndsAtItsOwnTime) {
    using P = WaitingRoom::Phase;
    // ends is the room's nextDeadline for id 7; seatDeadline is the deadline the seat carries when
    // offered at cameAt.
    const struct {
        const char* label;
        Came came;
        Clock::Micros cameAt;
        bool bodyCame;
        P phase;
        Clock::Micros ends;
        // The deadline a seat given at `cameAt` has for its request.
        Clock::Micros seatDeadline;
    } cases[] = {
        {"a head that never comes", Came::Nothing, 0us, false, P::Head, kHead, {}},
        {"a proven request waits for a place the rest of its head's time", Came::ProvenRequest, 2s, false, P::Ready,
         kHead, kHead},
        {"an unproven one waits as long, its thread then has a body's time", Came::UnprovenRequest, 2s, false,
         P::Ready, kHead, 2s + kBody},
        {"an unproven body has its own short time", Came::UnprovenHeadAwaitingBody, 2s, false, P::Body, 2s + kBody,
         {}},
        {"a body's time ends with the request's", Came::UnprovenHeadAwaitingBody, 14s, false, P::Body, kHead, {}},
        {"once the body came, it waits the rest of its request's time", Came::UnprovenHeadAwaitingBody, 2s, true,
         P::Ready, kHead, 2s + kBody},
        {"a proven body is read here too, in its request's time", Came::ProvenHeadWithBody, 2s, false, P::Body, kHead,
         {}},
        {"once a proven body came, it waits the rest of its request's time", Came::ProvenHeadWithBody, 2s, true,
         P::Ready, kHead, kHead},
    };
    // Traces: an unproven request at 2s waits in the room until kHead, 15s, but its seat gets 2s +
    // kBody = 5s. A body awaited from 14s would end at 17s, so it is capped at 15s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WaitingRoom room({4, kHead, kBody});
        ASSERT_EQ(room.arrive(7, ip("10.0.0.1"), 0us).verdict, WaitingRoom::Verdict::Hold);
        tell(room, 7, c.came, c.cameAt);
        if (c.bodyCame) room.bodyCame(7);
        EXPECT_EQ(room.phase(7), c.phase);
        EXPECT_EQ(room.nextDeadline(), c.ends);
        if (c.phase == P::Ready) {
            Clock::Micros deadline{};
            room.place(true, c.cameAt, [&](const WaitingRoom::Seat& seat) {
                deadline = seat.deadline;
                return false;
            });
            EXPECT_EQ(deadline, c.seatDeadline);
        }
        // One microsecond before its end nothing expires; at the end, exactly id 7 does, and the
        // room is left empty with kNoDeadline.
        EXPECT_TRUE(room.expire(c.ends - 1us).empty());
        EXPECT_EQ(room.expire(c.ends), std::vector<int>{7});
        EXPECT_FALSE(room.holds(7));
        EXPECT_EQ(room.nextDeadline(), Clock::kNoDeadline);
        EXPECT_FALSE(room.anyReady());
    }
}

// A connection kept alive after an answer idles here for its next request, which then has
// a request's time of its own; one refused is drained only for its linger.
TEST(WaitingRoom, KeptAndRefusedConnectionsEndAtTheirOwnTimes) {
    using P = WaitingRoom::Phase;
    // The idle time is the fourth config field; a connection kept alive waits this long for its
    // next request.
    constexpr Clock::Micros kIdle = 120s;
    const struct {
        const char* label;
        std::function<void(WaitingRoom&)> then;
        P phase;
        Clock::Micros ends;
        bool evictable;
    } cases[] = {
        {"idle kept alive: the keep-alive time", [](WaitingRoom&) {}, P::Head, kIdle, true},
        {"its next request began: a request's time from its first byte",
         [](WaitingRoom& room) { room.began(7, 50s); }, P::Head, 50s + kHead, true},
        {"its next request's head came with a body to come",
         [](WaitingRoom& room) {
             room.began(7, 50s);
             room.headCame(7, true, true, 51s);
         },
         P::Body, 51s + kBody, true},
        {"a proven next request is read whole before it waits",
         [](WaitingRoom& room) {
             room.began(7, 50s);
             room.headCame(7, false, true, 51s);
             room.bodyCame(7);
         },
         P::Ready, 50s + kHead, false},
        {"refused: only its linger", [](WaitingRoom& room) { room.closing(7, 2s); }, P::Closing, 2s, true},
        {"refused once ready: no longer ready",
         [](WaitingRoom& room) {
             room.began(7, 1s);
             room.headCame(7, false, false, 1s);
             room.closing(7, 2s);
         },
         P::Closing, 2s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The fourth argument of arrive marks a kept-alive connection. With size 2, id 8 fills the
        // room, so id 9 must evict or be refused.
        WaitingRoom room({2, kHead, kBody, kIdle});
        ASSERT_EQ(room.arrive(7, ip("10.0.0.1"), 0us, true).verdict, WaitingRoom::Verdict::Hold);
        c.then(room);
        EXPECT_EQ(room.phase(7), c.phase);
        EXPECT_EQ(room.nextDeadline(), c.ends);
        EXPECT_EQ(room.anyReady(), c.phase == P::Ready);
        // A newcomer of another address when the room is full: it takes this one's place, or is refused.
        ASSERT_EQ(room.arrive(8, ip("10.0.0.2"), 0us).verdict, WaitingRoom::Verdict::Hold);
        const auto arrival = room.arrive(9, ip("10.0.0.3"), 0us);
        // Id 7 is evicted exactly in the evictable rows. Only the proven, fully read request is
        // kept.
        EXPECT_EQ(arrival.evicted && arrival.evictedId == 7, c.evictable);
        EXPECT_EQ(room.holds(7), !c.evictable);
    }
}

TEST(WaitingRoom, KeptConnectionsAreCountedByAddressUntilTheirNextRequestBegins) {
    // keptCount counts the kept-alive connections of an address whose next request has not begun
    // yet; oldestKept gives the one that arrived earliest, or -1.
    WaitingRoom room({8, kHead, kBody, 120s});
    const auto a = ip("10.0.0.1");
    room.arrive(1, a, 0us, true);
    room.arrive(2, a, 1s, true);
    room.arrive(3, ip("10.0.0.2"), 0us, true);
    room.arrive(4, a, 0us);
    EXPECT_EQ(room.keptCount(a), 2u) << "a newcomer of the address is not idle";
    EXPECT_EQ(room.oldestKept(a), 1);
    room.began(1, 2s);
    EXPECT_EQ(room.keptCount(a), 1u) << "its next request began";
    EXPECT_EQ(room.oldestKept(a), 2);
    room.remove(2);
    EXPECT_EQ(room.keptCount(a), 0u);
    EXPECT_EQ(room.oldestKept(a), -1);
    EXPECT_EQ(room.keptCount(ip("10.0.0.2")), 1u);
}

TEST(WaitingRoom, OnesThatLeftAreForgotten) {
    // Room of size 2 with one proven and one plain connection of 10.0.0.1.
    WaitingRoom room = filled(2, {{"10.0.0.1", Came::ProvenRequest}, {"10.0.0.1"}});
    room.remove(0);
    room.remove(1);
    EXPECT_EQ(room.size(), 0u);
    EXPECT_FALSE(room.anyReady());
    EXPECT_EQ(room.nextDeadline(), Clock::kNoDeadline);
    // Their address holds nothing now: a newcomer of it is let in again and the room fills.
    EXPECT_EQ(room.arrive(2, ip("10.0.0.1"), 0us).verdict, WaitingRoom::Verdict::Hold);
    EXPECT_EQ(room.arrive(3, ip("10.0.0.1"), 0us).verdict, WaitingRoom::Verdict::Hold);
    EXPECT_EQ(room.arrive(4, ip("10.0.0.1"), 0us).verdict, WaitingRoom::Verdict::Refuse);
    // Neither held connection saw a head, so both expire at kHead after their arrival at 0.
    EXPECT_TRUE(room.expire(kHead).size() == 2);
}
