// A surface fader moving for a second in front of a console a slow link away (0.5 s round
// trip): the console ends at the hand's last level within about one round trip, and never
// gets an older level after a newer one.
#include "MapperFixture.h"

#include "support/DelayLink.h"

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kDesk = "iCON P1-M";
constexpr auto kOneWay = 250ms;
constexpr int kMoves = 30;
constexpr auto kMoveEvery = 33ms;
// The last level's way: about one probe's round trip and half of another for the command.
constexpr auto kLastLevelWithin = 1500ms;

struct Kind {
    const char* name;
    bool dhd;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class MapperOverSlowLink : public MapperFixture, public testing::WithParamInterface<Kind> {
protected:
    // Console channel 1 on strip 0 of the surface, reached through the link.
    void connect() {
        if (GetParam().dhd) {
            link = std::make_unique<DelayLink>(console.port(), kOneWay);
            dhdCore("dhd1", link->hostPort());
            surface(kDesk);
            assign("dhd1", 1, kDesk, 0);
            make();
            attach();
        } else {
            provider.addChannels(2, false);
            link = std::make_unique<DelayLink>(provider.port(), kOneWay);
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

const Kind kKinds[] = {{"dhd", true}, {"ember", false}};

INSTANTIATE_TEST_SUITE_P(Kinds, MapperOverSlowLink, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
