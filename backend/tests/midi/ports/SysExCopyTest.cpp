#include "midi/ports/SysExCopy.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Route = SysExCopy::Route;

constexpr std::uint64_t kOut = 7;    // the destination
constexpr std::uint64_t kOther = 9;  // another one

// One event heard: where it goes, and for a copy whether it went out.
struct Step {
    Bytes bytes;
    Route route;
    bool out = true;
    std::uint64_t to = kOut;
};

struct Copying {
    const char* name;
    std::vector<Step> steps;
};
void PrintTo(const Copying& c, std::ostream* os) { *os << c.name; }

class SysExCopyCases : public ::testing::TestWithParam<Copying> {};

TEST_P(SysExCopyCases, ASysExThatLostAPartSendsNoTail) {
    SysExCopy copy;
    int n = 0;
    for (const Step& step : GetParam().steps) {
        const Route got = copy.route(step.bytes.data(), step.bytes.size(), step.to);
        EXPECT_EQ(got, step.route) << "event " << n;
        if (got == Route::Copy) copy.copied(step.out);
        ++n;
    }
}

const Bytes kStart{0xF0, 0x00, 0x20};
const Bytes kMiddle{0x41, 0x42, 0x43};
const Bytes kEnd{0x44, 0xF7};
const Bytes kClock{0xF8};
const Bytes kNote{0x90, 0x3C, 0x40};

INSTANTIATE_TEST_SUITE_P(
    Events, SysExCopyCases,
    ::testing::Values(
        Copying{"WholeSysExIsCopied", {{{0xF0, 1, 0xF7}, Route::Copy}, {kNote, Route::Copy}}},
        Copying{"PartsFollowTheirStart",
                {{kStart, Route::Copy}, {kMiddle, Route::Copy}, {kEnd, Route::Copy}, {kNote, Route::Copy}}},
        Copying{"RealTimeByteInsideGoesOnItsOwn",
                {{kStart, Route::Copy}, {kClock, Route::Copy}, {kMiddle, Route::Copy}, {kEnd, Route::Copy}}},
        Copying{"ClockByteLostMidSysEx",
                {{kStart, Route::Copy},
                 {kMiddle, Route::Copy, false},
                 {kClock, Route::Copy, false},
                 {kMiddle, Route::Skip},
                 {kEnd, Route::Skip},
                 {kClock, Route::Copy}}},
        Copying{"ClockByteLostBeforeAPartIsLost",
                {{kStart, Route::Copy}, {kClock, Route::Copy, false}, {kMiddle, Route::Copy}, {kEnd, Route::Copy}}},
        // A full period buffer: one part and the clock byte after it find no room; the
        // next period has room again, but only for what does not continue the message.
        Copying{"BufferFullMidSysEx",
                {{kStart, Route::Copy},
                 {kMiddle, Route::Copy, false},
                 {kClock, Route::Copy, false},
                 {kMiddle, Route::Skip},
                 {kClock, Route::Copy},
                 {kEnd, Route::Skip},
                 {kNote, Route::Copy},
                 {kStart, Route::Copy},
                 {kEnd, Route::Copy}}},
        // The device is unplugged after the start went: a part and clock bytes go nowhere;
        // plugged in again, it gets clock bytes and the next message, never the tail.
        Copying{"DeviceGoneAndBackMidSysEx",
                {{kStart, Route::Copy},
                 {kMiddle, Route::Copy, false},
                 {kClock, Route::Copy, false},
                 {kClock, Route::Copy, false},
                 {kClock, Route::Copy},
                 {kMiddle, Route::Skip},
                 {kEnd, Route::Skip},
                 {{0xF0, 1, 0xF7}, Route::Copy}}},
        Copying{"LostStartSendsNoPart", {{kStart, Route::Copy, false}, {kMiddle, Route::Skip}, {kEnd, Route::Skip}}},
        // The lost part is the copy that did not go out (its caller counts it).
        Copying{"AnUnendedSysExEndsAtTheNextStatus",
                {{kStart, Route::Copy},
                 {kMiddle, Route::Copy, false},
                 {kNote, Route::Copy},
                 {{0xF0, 1, 0xF7}, Route::Copy},
                 {kMiddle, Route::Copy}}},
        Copying{"LostEndLeavesTheNextMessageAlone",
                {{kStart, Route::Copy}, {kEnd, Route::Copy, false}, {kNote, Route::Copy}}},
        Copying{"NoDestinationLeavesEverything",
                {{kStart, Route::Leave, true, 0}, {kMiddle, Route::Leave}, {kEnd, Route::Leave}, {kNote, Route::Copy}}},
        Copying{"ANewDestinationLeavesTheRest",
                {{kStart, Route::Copy}, {kMiddle, Route::Leave, true, kOther}, {kEnd, Route::Leave},
                 {kStart, Route::Copy, true, kOther}, {kEnd, Route::Copy, true, kOther}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the next event goes on with the SysEx copied to the destination: the cycle then
// copies it whatever else waits there, and holds back what was sent meanwhile.
struct Continuing {
    const char* name;
    std::vector<Bytes> events;
    std::vector<bool> continues;  // before each event
    std::uint64_t to = kOut;      // where its events go
};
void PrintTo(const Continuing& c, std::ostream* os) { *os << c.name; }

class SysExCopyContinues : public ::testing::TestWithParam<Continuing> {};

TEST_P(SysExCopyContinues, OnlyItsOwnPartsGoOnWithIt) {
    const Continuing& c = GetParam();
    SysExCopy copy;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        EXPECT_EQ(copy.continues(c.events[i][0], kOut), c.continues[i]) << "event " << i;
        if (copy.route(c.events[i].data(), c.events[i].size(), c.to) == Route::Copy) copy.copied(true);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, SysExCopyContinues,
    ::testing::Values(Continuing{"PartsGoOnWithTheirStart", {kStart, kMiddle, kEnd, kMiddle}, {false, true, true, false}},
                      Continuing{"ARealTimeByteIsAMessageOfItsOwn", {kStart, kClock, kMiddle}, {false, false, true}},
                      Continuing{"ANoteEndsIt", {kStart, kNote, kMiddle}, {false, false, false}},
                      Continuing{"OneCopiedElsewhereIsNotThisOnes", {kStart, kMiddle}, {false, false}, kOther},
                      Continuing{"AWholeOneLeavesNothingOpen", {{0xF0, 1, 0xF7}, kMiddle}, {false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
