// A surface fader moving for a second in front of a console a slow link away (0.5 s round
// trip): the console ends at the hand's last level within about one round trip, and never
// gets an older level after a newer one.
#include "MapperFixture.h"

#include "support/DelayLink.h"
#include "support/SteadyMove.h"

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kDesk = "iCON P1-M";
constexpr int kMoves = 30;
constexpr auto kMoveEvery = 33ms;
// The last level's way: about one probe's round trip and half of another for the command.
constexpr auto kLastLevelWithin = 1500ms;

struct Kind {
    const char* name;
    bool dhd;
    std::chrono::milliseconds roundTrip;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name << " " << k.roundTrip.count() << " ms"; }

class MapperOverSlowLink : public MapperFixture, public testing::WithParamInterface<Kind> {
protected:
    // Console channel 1 on strip 0 of the surface, reached through the link.
    void connect() {
        if (GetParam().dhd) {
            link = std::make_unique<DelayLink>(console.port(), GetParam().roundTrip / 2);
            dhdCore("dhd1", link->hostPort());
            surface(kDesk);
            assign("dhd1", 1, kDesk, 0);
            make();
            attach();
        } else {
            provider.addChannels(2, false);
            link = std::make_unique<DelayLink>(provider.port(), GetParam().roundTrip / 2);
            emberStrip(link->port(), 1, "Input 2");
        }
    }
    const char* core() const { return GetParam().dhd ? "dhd1" : "emb1"; }
    bool waitConsole(const std::function<bool()>& pred) {
        return GetParam().dhd ? console.waitFor(pred) : provider.waitUntil(pred);
    }
    // The levels channel 1 received, oldest first (of Ember+ only the last is kept).
    std::vector<double> levels() {
        std::vector<double> out;
        if (GetParam().dhd) {
            for (const auto& payload : setsOf(console, 1, "fader")) out.push_back(std::stod(payload));
        } else if (const auto value = provider.lastSet({1, 2, 2})) {
            out.push_back(value->real);
        }
        return out;
    }
    // The same, with when each came.
    std::vector<SteadyMove::Value> timedLevels() {
        std::vector<SteadyMove::Value> out;
        if (GetParam().dhd) {
            for (const auto& [at, level] : console.numbersSetAt("/audio/mixers/0/faders/1/fader")) out.push_back({at, level});
        } else {
            for (const auto& [at, value] : provider.setsAt({1, 2, 2})) out.push_back({at, value.real});
        }
        return out;
    }
    // A command on another channel, given after the moves; once it arrived, so did they.
    void sendMarker() { mapper->_coreSend(core(), {GetParam().dhd ? 2 : 0, ConsoleControl::Pfl}, true); }
    bool markerArrived() {
        return GetParam().dhd ? !setsOf(console, 2, "pfl1").empty() : provider.lastSet({1, 1, 4}).has_value();
    }

    EmberTestProvider provider;
    std::unique_ptr<DelayLink> link;
};

TEST_P(MapperOverSlowLink, TheHandsLastLevelArrivesAndNothingOlderAfterIt) {
    connect();
    touch(kDesk, 0, true);
    std::vector<double> moved;
    // Kept to the hand's pace from the start, so a move delivered late shows as late.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kMoves; ++i) {
        std::this_thread::sleep_until(began + i * kMoveEvery);
        const int position = 2000 + 400 * i;
        moved.push_back(BackendMapper::_mcuToDb(position, BackendMapper::kFader100mm));
        moveFader(kDesk, 0, position);
    }
    const auto lastMove = began + (kMoves - 1) * kMoveEvery;
    ASSERT_TRUE(std::is_sorted(moved.begin(), moved.end()) && std::adjacent_find(moved.begin(), moved.end()) == moved.end())
        << "every move is a new, higher level";

    const double last = moved.back();
    ASSERT_TRUE(waitConsole([&] {
        const auto got = levels();
        return std::find(got.begin(), got.end(), last) != got.end();
    })) << "the last level reaches the console";
    EXPECT_LE(std::chrono::steady_clock::now() - lastMove, kLastLevelWithin) << "the last level is late";

    sendMarker();
    ASSERT_TRUE(waitConsole([&] { return markerArrived(); })) << "the command after the moves arrives";
    const auto got = levels();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), last) << "nothing older comes after the last level";
    for (double level : got) EXPECT_NE(std::find(moved.begin(), moved.end(), level), moved.end()) << level;
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<double>()) == got.end())
        << "each level the console got is newer than the one before it";
}

// A hand moving the fader 50 times a second for 3 s: the console gets the newest level of
// every round trip while the hand moves, in the order of the move, and ends on the last.
TEST_P(MapperOverSlowLink, ASteadyMoveReachesTheConsoleEveryRoundTrip) {
    connect();
    // The Ember+ client drains its first values for a second after going live.
    if (!GetParam().dhd) std::this_thread::sleep_for(1200ms);
    touch(kDesk, 0, true);
    SteadyMove move(GetParam().roundTrip);
    move.run([&](int i) {
        const int position = 1000 + 100 * i;
        moveFader(kDesk, 0, position);
        return BackendMapper::_mcuToDb(position, BackendMapper::kFader100mm);
    });
    std::vector<double> moved;
    for (const auto& v : move.given()) moved.push_back(v.value);
    ASSERT_TRUE(std::adjacent_find(moved.begin(), moved.end(), std::greater_equal<double>()) == moved.end())
        << "every move is a new, higher level";
    ASSERT_TRUE(waitConsole([&] {
        const auto got = levels();
        return !got.empty() && got.back() == moved.back();
    })) << "the last level reaches the console";
    sendMarker();
    ASSERT_TRUE(waitConsole([&] { return markerArrived(); })) << "the command after the moves arrives";
    EXPECT_EQ(move.faults(timedLevels()), "");
}

// The console's echoes of a move keep coming for a round trip after the hand lets go: the
// motor stays where the hand left it, never moving back toward an older level of the move.
TEST_P(MapperOverSlowLink, AfterTheReleaseTheMotorNeverMovesBackTowardAnOlderLevel) {
    connect();
    if (!GetParam().dhd) std::this_thread::sleep_for(1200ms);
    touch(kDesk, 0, true);
    int lastPosition = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kMoves; ++i) {
        std::this_thread::sleep_until(began + i * kMoveEvery);
        lastPosition = 2000 + 400 * i;
        moveFader(kDesk, 0, lastPosition);
    }
    const double last = BackendMapper::_mcuToDb(lastPosition, BackendMapper::kFader100mm);
    touch(kDesk, 0, false);
    const auto releasedAt = std::chrono::steady_clock::now();
    sent(kDesk);

    // The mapping's ticks, 100 ms apart, for three seconds after the release.
    std::vector<int> motor;
    bool echoOfAnOlderLevel = false;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_until(releasedAt + (i + 1) * 100ms);
        if (GetParam().dhd)
            for (const auto& f : faders("dhd1")) echoOfAnOlderLevel |= f.index == 1 && f.fader < last - 0.15;
        tick();
        drain();
        for (const auto& m : sent(kDesk))
            if (isFader(m, 0)) motor.push_back(faderValue(m));
    }
    for (int position : motor) EXPECT_GE(position, lastPosition - 8) << "the motor moved back";
    const auto got = levels();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), last) << "the console ends at the hand's level";
    if (GetParam().roundTrip >= 500ms && GetParam().dhd) {
        EXPECT_TRUE(echoOfAnOlderLevel) << "the console's echoes of older levels came after the release";
    }
}

const Kind kKinds[] = {{"dhd", true, 50ms}, {"dhd", true, 500ms}, {"ember", false, 50ms}, {"ember", false, 500ms}};

INSTANTIATE_TEST_SUITE_P(KindsAndRoundTrips, MapperOverSlowLink, testing::ValuesIn(kKinds), [](const auto& info) {
    return std::string(info.param.name) + "_" + std::to_string(info.param.roundTrip.count()) + "ms";
});

}  // namespace
