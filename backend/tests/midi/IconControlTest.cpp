/*
 * Tests the IconControl surface driver against MemoryMidiPorts. Input cases check how bytes become
 * button, fader, V-Pot, jog and ready callbacks and the state mirror read by snapshot(); output
 * cases check the exact bytes of each operation and the mirror it leaves. Further tests cover
 * publishing of sent messages as JSON lines on a MidiEventBus, opening and reopening outputs, send
 * failures, an RTP send target with paced bulk sends, and concurrent input, output and snapshots.
 * Callbacks are assigned while holding stateMutex.
 */
#include "core/MidiEventBus.h"
#include "midi/IconControl.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Bytes = std::vector<unsigned char>;
using Btn = IconControl::Btn;

// Index 1 in the default output list, the port the fixture's driver opens.
const std::string kSurfaceOut = "iCON P1-M V1.05";

// Outputs are registered in order, so an IconControl index selects a name from this list.
std::shared_ptr<MemoryMidiPorts> makePorts(std::vector<std::string> outputs = {"Keyboard", kSurfaceOut}) {
    auto ports = std::make_shared<MemoryMidiPorts>();
    for (const auto& name : outputs) ports->addOutput(name);
    return ports;
}

std::vector<std::string> sentHex(MemoryMidiPorts& ports) {
    std::vector<std::string> out;
    for (const auto& s : ports.sent()) out.push_back(toHex(s.bytes));
    return out;
}

// Records sends without locking, for single-threaded tests; setting throws makes every send fail
// with an exception.
class FakeTarget : public MidiSendTarget {
public:
    int virtBase() const override { return 256; }
    std::vector<std::pair<int, Bytes>> sent;
    bool throws = false;
    void sendMidi(int port, const Bytes& bytes) override {
        if (throws) throw std::runtime_error("peer gone");
        sent.emplace_back(port, bytes);
    }
};

class IconControlTest : public ::testing::Test {
protected:
    // Every fixture test starts with output index 1 open, so its sends appear in ports->sent().
    void SetUp() override { ASSERT_TRUE(icon->openOutput()); }

    std::shared_ptr<MemoryMidiPorts> ports = makePorts();
    std::shared_ptr<IconControl> icon = std::make_shared<IconControl>(1, ports);
    MidiEventBus bus;
    std::shared_ptr<MidiEventBus::Sub> sub = bus.subscribe();
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Hex header, the text's bytes, hex trailer.
std::string frame(const char* head, const std::string& text, const char* tail = "F7") {
    Bytes b = hexBytes(head);
    const Bytes t = textBytes(text);
    b.insert(b.end(), t.begin(), t.end());
    const Bytes e = hexBytes(tail);
    b.insert(b.end(), e.begin(), e.end());
    return toHex(b);
}

std::vector<std::string> repeated(std::function<std::string(int)> one, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(one(i));
    return out;
}

// Expected colour frame after a clear: six header bytes, 24 zero data bytes (three per strip for 8
// strips) and F7, 31 bytes in all.
std::string zeroColours() {
    std::string colours = "F0 00 02 4E 16 14";
    for (int k = 0; k < 24; ++k) colours += " 00";
    return colours + " F7";
}

// Two uppercase hex digits; buf holds the two digits and the terminator.
std::string hex2(int v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v);
    return buf;
}

// --- input ------------------------------------------------------------------------

struct InputCase {
    const char* name;
    std::vector<const char*> deliveries;
    std::vector<std::string> calls;
};

class IconControlInput : public IconControlTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(IconControlInput, CallsTheCallbacks) {
    std::vector<std::string> calls;
    {
        std::lock_guard<std::mutex> lock(icon->stateMutex);
        icon->onButton = [&](Btn b, bool p) {
            calls.push_back("button " + std::to_string(static_cast<int>(b)) + (p ? " on" : " off"));
        };
        icon->onFader = [&](int f, int v) { calls.push_back("fader " + std::to_string(f) + " " + std::to_string(v)); };
        icon->onVPot = [&](int p, int d) { calls.push_back("vpot " + std::to_string(p) + " " + std::to_string(d)); };
        icon->onJog = [&](int d) { calls.push_back("jog " + std::to_string(d)); };
        icon->onDeviceReady = [&] { calls.push_back("ready"); };
    }
    // Each delivery is fed separately, so parser state such as running status must carry across
    // calls.
    for (const char* delivery : GetParam().deliveries) icon->feedMidi(hexBytes(delivery));
    EXPECT_EQ(calls, GetParam().calls);
}

// Note channels are ignored for buttons, and notes 0x68..0x6F are reported as buttons 104..111.
// Controllers 0x10..0x17 are V-Pots 0..7 and 0x3C the jog; bit 0x40 of the value marks a left turn
// with the low bits as the step, so 41 gives -1 and 45 gives -5. Pitch bend gives MSB * 128 + LSB,
// so E0 00 40 is 8192, and channel 9 is out of range. Real-time bytes such as F8 and FE inside a
// message are skipped.
std::vector<InputCase> inputCases() {
    std::vector<InputCase> cases{
        {"ButtonPress", {"90 5E 7F"}, {"button 94 on"}},
        {"ButtonRelease", {"90 5E 00"}, {"button 94 off"}},
        {"NoteOffRelease", {"80 5E 40"}, {"button 94 off"}},
        {"ChannelIgnoredForNotes", {"9F 5E 7F"}, {"button 94 on"}},
        {"TouchSensor1", {"90 68 7F", "80 68 40"}, {"button 104 on", "button 104 off"}},
        {"TouchSensor8", {"90 6F 7F"}, {"button 111 on"}},
        {"TwoByteNoteIgnored", {"90 10"}, {}},
        {"FaderChannel9Ignored", {"E9 00 40"}, {}},
        {"VPot1Left", {"B3 10 41"}, {"vpot 0 -1"}},
        {"VPot8Right", {"B0 17 05"}, {"vpot 7 5"}},
        {"Jog", {"B0 3C 45"}, {"jog -5"}},
        {"Controller64Ignored", {"B0 40 40"}, {}},
        {"DeviceHello", {"F0 00 00 66 14 01 2A 3B F7"}, {"ready"}},
        {"DeviceReady", {"F0 00 00 66 14 03 F7"}, {"ready"}},
        {"OtherDeviceIgnored", {"F0 00 00 66 15 01 00 F7"}, {}},
        {"ShortSysExIgnored", {"F0 00 00 66 14 01"}, {}},
        {"RunningStatusFaders", {"E0 00 40 7F 7F"}, {"fader 0 8192", "fader 0 16383"}},
        {"RunningStatusAcrossDeliveries", {"B0 10 01", "10 41"}, {"vpot 0 1", "vpot 0 -1"}},
        {"ClockInsideFaderMessage", {"E2 F8 05 01"}, {"fader 2 133"}},
        {"ActiveSensingInsideSysEx", {"F0 00 00 66 FE 14 03 F7"}, {"ready"}},
        {"Empty", {""}, {}},
    };
    // The nine faders, each with its own position.
    for (int f = 0; f < 9; ++f) {
        // Names and byte strings are static because each InputCase keeps only const char* pointers
        // into them; bytes is sized once to 9, so assigning its entries never moves the vector.
        static const char* names[] = {"Fader1", "Fader2", "Fader3", "Fader4", "Fader5",
                                      "Fader6", "Fader7", "Fader8", "Master"};
        static std::vector<std::string> bytes(9);
        // Fader f gets E<f> f (f + 0x10), so f = 2 sends E2 02 12 and expects 0x12 * 128 + 2 =
        // 2306.
        bytes[static_cast<std::size_t>(f)] = "E" + std::to_string(f) + " " + hex2(f) + " " + hex2(f + 0x10);
        cases.push_back({names[f], {bytes[static_cast<std::size_t>(f)].c_str()},
                         {"fader " + std::to_string(f) + " " + std::to_string((f + 0x10) * 128 + f)}});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Mcu, IconControlInput, ::testing::ValuesIn(inputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Note 0x69 sets fader 1's touch flag; the channel-9 fader message is dropped and leaves faders[8]
// at 16383.
TEST_F(IconControlTest, InputUpdatesMirrorWithoutCallbacks) {
    icon->feedMidi(hexBytes("90 69 7F"));
    icon->feedMidi(hexBytes("E8 7F 7F"));
    icon->feedMidi(hexBytes("E9 00 40"));
    auto s = icon->snapshot();
    EXPECT_TRUE(s.faderTouched[1]);
    EXPECT_EQ(s.faders[8], 16383);
    icon->feedMidi(hexBytes("80 69 00"));
    EXPECT_FALSE(icon->snapshot().faderTouched[1]);
    EXPECT_EQ(icon->faderPositions()[8], 16383);
}

// setBus with a null bus still sets the port number printed in the log lines.
TEST_F(IconControlTest, InputDiagnosticsAndSysExLogLines) {
    LogCapture log("IconControl");
    icon->setBus(nullptr, 3);
    icon->feedMidi(hexBytes("90 20 00"));
    icon->feedMidi(hexBytes("E9 00 40"));
    icon->feedMidi(hexBytes("F0 00 00 66 14 01 2A 3B F7"));
    icon->feedMidi(hexBytes("90 28 7F"));  // outside the diagnostic notes
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING,
                             "IconControl: diag raw msg port=3 status=0x90 note=0x20 vel=0x0 pressed=0"))
        << log.dump();
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING,
                             "IconControl: ignoring Pitch Bend on out-of-range channel 9 (faders array covers 0-8)"));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION,
                             "IconControl: MCU 14 01 received (port 1) payload=[2a 3b ] -- no reply sent (device ID "
                             "0x14 needs none)"));
    EXPECT_FALSE(log.contains("note=0x28"));
    EXPECT_TRUE(ports->sent().empty()) << "a hello is never answered";
}

TEST_F(IconControlTest, CallbackMayCallBackIntoTheDriver) {
    {
        std::lock_guard<std::mutex> lock(icon->stateMutex);
        // The callback echoes through setFader: E1 00 20 is fader 1 at 0x20 * 128 = 4096, which
        // goes out as the same three bytes. The test only finishes if the callback runs where
        // setFader can take the driver's locks.
        icon->onFader = [this](int f, int v) { icon->setFader(f, v); };
    }
    icon->feedMidi(hexBytes("E1 00 20"));
    EXPECT_EQ(sentHex(*ports), std::vector<std::string>{"E1 00 20"});
}

// --- output -----------------------------------------------------------------------

struct OutputCase {
    const char* name;
    std::function<void(IconControl&)> op;
    std::vector<std::string> sent;
};

class IconControlOutput : public IconControlTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(IconControlOutput, SendsExactBytes) {
    GetParam().op(*icon);
    const auto sent = sentHex(*ports);
    EXPECT_EQ(sent, GetParam().sent);
    // Beyond the exact bytes, every data byte must be at most 0x7F; for SysEx the closing F7 is
    // left out of the check.
    for (const auto& s : ports->sent()) {
        const Bytes& b = s.bytes;
        const bool sysEx = b.front() == 0xF0;
        for (std::size_t i = 1; i + (sysEx ? 1 : 0) < b.size(); ++i)
            EXPECT_LE(b[i], 0x7F) << "data byte " << i << " of " << toHex(b);
    }
}

const std::string kTen = "Abcdefghij";
// 0xFF and 0x80 exceed seven bits: they are sent masked as 7F and 00, while the mirror keeps 0xFF.
const std::array<IconControl::TrackColor, 8> kColours{{{0xFF, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11},
                                                        {12, 13, 14}, {15, 16, 17}, {18, 19, 20}, {21, 22, 0x80}}};

// Out-of-range strips, rings, lines and modes send nothing. A ring value is mode * 16 + position
// with position clamped to 0..11, so Wrap (mode 2) at 15 gives 0x2B and Dot at -3 gives 00. Faders
// clamp to 0..16383 and go out LSB then MSB: 300 = 2 * 128 + 44 gives E8 2C 02. setFader covers
// strips 0..7, the master is fader 8. A meter byte is strip * 16 + level with level clamped to
// 0..12, so strip 7 at 20 gives 0x7C; level 15 clears the overload.
std::vector<OutputCase> outputCases() {
    using I = IconControl;
    return {
        {"LedOn", [](I& i) { i.setLed(Btn{0x10}, true); }, {"90 10 7F"}},
        {"LedOff", [](I& i) { i.setLed(Btn{0x5E}, false); }, {"90 5E 00"}},
        {"LedAbove127Refused", [](I& i) { i.setLed(Btn{0x80}, true); }, {}},
        {"Ring", [](I& i) { i.setVPotRing(2, 15, I::VPotMode::Wrap); }, {"B0 32 2B"}},
        {"RingNegativePosition", [](I& i) { i.setVPotRing(7, -3, I::VPotMode::Dot); }, {"B0 37 00"}},
        {"Ring8Ignored", [](I& i) { i.setVPotRing(8, 3, I::VPotMode::Dot); }, {}},
        {"RingMinus1Ignored", [](I& i) { i.setVPotRing(-1, 3, I::VPotMode::Dot); }, {}},
        {"RingMode8Refused", [](I& i) { i.setVPotRing(0, 3, static_cast<I::VPotMode>(8)); }, {}},
        {"Fader", [](I& i) { i.setFader(0, 8192); }, {"E0 00 40"}},
        {"FaderClampedHigh", [](I& i) { i.setFader(3, 20000); }, {"E3 7F 7F"}},
        {"Fader8Ignored", [](I& i) { i.setFader(8, 100); }, {}},
        {"MasterFader", [](I& i) { i.setMasterFader(300); }, {"E8 2C 02"}},
        {"MasterFaderClampedLow", [](I& i) { i.setMasterFader(-5); }, {"E8 00 00"}},
        {"AllFaders", [](I& i) { i.setAllFaders(20000); },
         {"E0 7F 7F", "E1 7F 7F", "E2 7F 7F", "E3 7F 7F", "E4 7F 7F", "E5 7F 7F", "E6 7F 7F", "E7 7F 7F", "E8 7F 7F"}},
        {"Meter", [](I& i) { i.setMeterLevel(2, 5); }, {"D0 25"}},
        {"MeterClampedHigh", [](I& i) { i.setMeterLevel(7, 20); }, {"D0 7C"}},
        {"MeterClampedLow", [](I& i) { i.setMeterLevel(0, -1); }, {"D0 00"}},
        {"Meter8Ignored", [](I& i) { i.setMeterLevel(8, 1); }, {}},
        {"ClearOverload", [](I& i) { i.clearOverload(3); }, {"D0 3F"}},
        {"ClearAllMeters", [](I& i) { i.clearAllMeters(); },
         [] {
             // Each strip's overload is cleared (level 15) before its level is set to 0.
             std::vector<std::string> v;
             for (int s = 0; s < 8; ++s) {
                 v.push_back("D0 " + hex2(s * 16 + 15));
                 v.push_back("D0 " + hex2(s * 16));
             }
             return v;
         }()},
        {"MeterMode", [](I& i) { i.setChannelMeterMode(3, 0xFF); }, {"F0 00 00 66 14 20 03 7F F7"}},
        {"MeterMode8Ignored", [](I& i) { i.setChannelMeterMode(8, 1); }, {}},
        {"MeterLayoutVertical", [](I& i) { i.setMeterLayout(true); }, {"F0 00 00 66 14 21 01 F7"}},
        {"MeterLayoutHorizontal", [](I& i) { i.setMeterLayout(false); }, {"F0 00 00 66 14 21 00 F7"}},
        {"ArmMeters", [](I& i) { i.armMeters(); },
         repeated([](int s) { return "F0 00 00 66 14 20 " + hex2(s) + " 07 F7"; }, 8)},
        {"Colours", [](I& i) { i.setTrackColors(kColours); },
         {"F0 00 02 4E 16 14 7F 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 00 F7"}},
        {"ClearColours", [](I& i) { i.clearTrackColors(); }, {zeroColours()}},
        {"DisplayLine0", [](I& i) { i.setDisplayLine(0, "Hi"); }, {frame("F0 00 00 66 14 12 38", "Hi" + spaces(54))}},
        {"DisplayLine1", [](I& i) { i.setDisplayLine(1, std::string(60, 'x')); },
         {frame("F0 00 00 66 14 12 00", std::string(56, 'x'))}},
        {"DisplayLine2Ignored", [](I& i) { i.setDisplayLine(2, "x"); }, {}},
        {"ClearDisplay", [](I& i) { i.clearDisplay(); },
         {frame("F0 00 00 66 14 12 38", spaces(56)), frame("F0 00 00 66 14 12 00", spaces(56))}},
        {"ChannelNameCut", [](I& i) { i.setChannelName(0, kTen); }, {frame("F0 00 00 66 14 12 38", "Abcdefg")}},
        {"ChannelNamePaddedAndCleaned", [](I& i) { i.setChannelName(7, "a\tb\xC3"); },
         {frame("F0 00 00 66 14 12 69", "a b?   ")}},
        {"ChannelNameInBaseLetters", [](I& i) { i.setChannelName(7, "G\xC3\xA4ste \xC3\x9F 2"); },
         {frame("F0 00 00 66 14 12 69", "Gaste s")}},
        {"ChannelValue", [](I& i) { i.setChannelValue(7, "-10.5"); }, {frame("F0 00 00 66 14 12 31", "-10.5  ")}},
        {"ChannelName8Ignored", [](I& i) { i.setChannelName(8, "x"); }, {}},
        {"LowerLine0", [](I& i) { i.setLowerDisplayLine(0, "Lo"); },
         {frame("F0 00 00 67 15 13 00", "Lo" + spaces(54))}},
        {"LowerLine1", [](I& i) { i.setLowerDisplayLine(1, "Lo"); },
         {frame("F0 00 00 67 15 13 38", "Lo" + spaces(54))}},
        {"LowerLineMinus1Ignored", [](I& i) { i.setLowerDisplayLine(-1, "Lo"); }, {}},
        {"LowerChannelNameResendsLine",
         [](I& i) {
             // A lower channel cell resends its whole 56-character line with the cell replaced,
             // here strip 1 at characters 7 to 13.
             i.setLowerDisplayLine(0, std::string(56, '.'));
             i.setLowerChannelName(1, "Mic");
         },
         {frame("F0 00 00 67 15 13 00", std::string(56, '.')),
          frame("F0 00 00 67 15 13 00", std::string(7, '.') + "Mic    " + std::string(42, '.'))}},
        {"LowerChannelValueResendsLine",
         [](I& i) {
             i.setLowerDisplayLine(1, std::string(56, '-'));
             i.setLowerChannelValue(0, "0dB");
         },
         {frame("F0 00 00 67 15 13 38", std::string(56, '-')),
          frame("F0 00 00 67 15 13 38", "0dB    " + std::string(49, '-'))}},
        {"ClearLowerDisplay", [](I& i) { i.clearLowerDisplay(); },
         {frame("F0 00 00 67 15 13 00", spaces(56)), frame("F0 00 00 67 15 13 38", spaces(56))}},
        {"TimecodeShort", [](I& i) { i.setTimecode("1:02"); },
         {"F0 00 00 66 14 10 02 00 4F 01 0F 0F 0F 0F 0F 0F F7"}},
        {"TimecodeLong", [](I& i) { i.setTimecode("xx01.23:45.67"); },
         {"F0 00 00 66 14 10 07 06 4F 05 04 4F 03 02 4F 01 F7"}},
        {"VersionRequest", [](I& i) { i.requestVersion(); }, {"F0 00 00 66 14 13 00 F7"}},
        {"Reset", [](I& i) { i.mcuReset(); }, {"F0 00 00 66 14 63 F7"}},
        {"Offline", [](I& i) { i.goOffline(); }, {"F0 00 00 66 14 0F 7F F7"}},
        {"SysExFrame", [](I& i) { i.sendSysEx({0x0A, 0x0B}); }, {"F0 00 00 66 14 0A 0B F7"}},
        {"Raw", [](I& i) { i.sendRaw({0xB0, 0x40, 0x01}); }, {"B0 40 01"}},
        {"ClearAllLeds", [](I& i) { i.clearAllLeds(); },
         [] {
             // A note-off for every note in mcu::ledClearNotes(), in that order.
             std::vector<std::string> v;
             for (unsigned char n : mcu::ledClearNotes()) v.push_back("90 " + hex2(n) + " 00");
             return v;
         }()},
        {"ClearRings", [](I& i) { i.clearVPotRings(); }, repeated([](int r) { return "B0 " + hex2(0x30 + r) + " 06"; }, 8)},
    };
}

INSTANTIATE_TEST_SUITE_P(Mcu, IconControlOutput, ::testing::ValuesIn(outputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Frame sizes: 7 header bytes + 56 + F7 = 64 for a line, 7 + 7 + 1 = 15 for one cell, a lower line
// also 64, 6 + 10 + 1 = 17 for timecode and 31 for colours; setTrackColors({}) still sends all 24
// colour bytes.
TEST_F(IconControlTest, DisplayFramesHaveTheLengthsOfTheirLayouts) {
    icon->setDisplayLine(0, "x");
    icon->setChannelName(0, "x");
    icon->setLowerDisplayLine(0, "x");
    icon->setTimecode("x");
    icon->setTrackColors({});
    const auto sent = ports->sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].bytes.size(), 64u);
    EXPECT_EQ(sent[1].bytes.size(), 15u);
    EXPECT_EQ(sent[2].bytes.size(), 64u);
    EXPECT_EQ(sent[3].bytes.size(), 17u);
    EXPECT_EQ(sent[4].bytes.size(), 31u);
}

// The mirror keeps values after clamping: fader 3 is 16383, the master 0, ring 2 position 11 in
// mode 2 and meter 7 level 12. Channel names go into lcdLine0, values into lcdLine1 and lower
// values into lcdLine3, each at strip * 7; the timecode is kept right-aligned in ten characters.
TEST_F(IconControlTest, OutputOperationsUpdateTheMirror) {
    icon->setFader(3, 20000);
    icon->setMasterFader(-5);
    icon->setVPotRing(2, 15, IconControl::VPotMode::Wrap);
    icon->setMeterLevel(7, 20);
    icon->setLed(Btn{0x5E}, true);
    icon->setTrackColors(kColours);
    icon->setChannelName(1, kTen);
    icon->setChannelValue(0, "v");
    icon->setLowerChannelValue(7, "end");
    icon->setTimecode("1:02");
    const auto s = icon->snapshot();
    EXPECT_EQ(s.faders[3], 16383);
    EXPECT_EQ(s.faders[8], 0);
    EXPECT_EQ(s.vpotPos[2], 11);
    EXPECT_EQ(s.vpotMode[2], 2);
    EXPECT_EQ(s.meters[7], 12);
    EXPECT_TRUE(s.leds[0x5E]);
    EXPECT_EQ(s.trackColors[0].r, 0xFF) << "colours are kept unmasked";
    EXPECT_EQ(s.lcdLine0, spaces(7) + "Abcdefg" + spaces(42));
    EXPECT_EQ(s.lcdLine1, "v" + spaces(55));
    EXPECT_EQ(s.lcdLine3, spaces(49) + "end    ");
    EXPECT_EQ(s.timecode, "      1:02");
}

TEST_F(IconControlTest, InitDeviceSequence) {
    icon->initDevice();
    std::vector<std::string> expected{"F0 00 00 66 14 00 F7"};
    for (int s = 0; s < 8; ++s) expected.push_back("F0 00 00 66 14 20 " + hex2(s) + " 07 F7");
    expected.push_back(frame("F0 00 00 66 14 12 38", spaces(56)));
    EXPECT_EQ(sentHex(*ports), expected);
}

// Everything resetToIdle sends, in order: 86 LED note-offs, 16 meter messages, four blank display
// lines, nine faders at 0, eight rings at 06 and blank colours, 124 messages in all.
std::vector<std::string> idleSequence() {
    std::vector<std::string> v;
    for (unsigned char n : mcu::ledClearNotes()) v.push_back("90 " + hex2(n) + " 00");
    for (int s = 0; s < 8; ++s) {
        v.push_back("D0 " + hex2(s * 16 + 15));
        v.push_back("D0 " + hex2(s * 16));
    }
    v.push_back(frame("F0 00 00 66 14 12 38", spaces(56)));
    v.push_back(frame("F0 00 00 66 14 12 00", spaces(56)));
    v.push_back(frame("F0 00 00 67 15 13 00", spaces(56)));
    v.push_back(frame("F0 00 00 67 15 13 38", spaces(56)));
    for (int f = 0; f < 9; ++f) v.push_back("E" + std::to_string(f) + " 00 00");
    for (int r = 0; r < 8; ++r) v.push_back("B0 " + hex2(0x30 + r) + " 06");
    v.push_back(zeroColours());
    return v;
}

TEST_F(IconControlTest, ResetToIdleSequenceAndMirror) {
    icon->setLed(Btn{0x70}, true);  // outside the clear list, but the mirror still forgets it
    icon->setFader(2, 999);
    icon->setMeterLevel(1, 9);
    icon->setTrackColors(kColours);
    icon->setDisplayLine(1, "x");
    icon->setLowerDisplayLine(0, "y");
    icon->setTimecode("12");
    icon->feedMidi(hexBytes("90 68 7F"));
    ports->clearSent();

    icon->resetToIdle();
    EXPECT_EQ(sentHex(*ports), idleSequence());
    const auto s = icon->snapshot();
    for (int f : s.faders) EXPECT_EQ(f, 0);
    for (bool led : s.leds) EXPECT_FALSE(led);
    for (int i = 0; i < 8; ++i) {
        // The ring clear value 06 is kept as position 6 in mode 0.
        EXPECT_EQ(s.vpotPos[i], 6);
        EXPECT_EQ(s.vpotMode[i], 0);
        EXPECT_EQ(s.meters[i], 0);
        EXPECT_EQ(s.trackColors[i].r + s.trackColors[i].g + s.trackColors[i].b, 0);
    }
    for (const auto* line : {&s.lcdLine0, &s.lcdLine1, &s.lcdLine2, &s.lcdLine3}) EXPECT_EQ(*line, spaces(56));
    EXPECT_TRUE(s.faderTouched[0]) << "touch comes from the surface only";
    // The timecode survives the reset unchanged.
    EXPECT_EQ(s.timecode, "        12");
    EXPECT_TRUE(s.outputOpen);
    EXPECT_EQ(s.port, 1);
}

// --- bus --------------------------------------------------------------------------

std::vector<std::string> drain(const std::shared_ptr<MidiEventBus::Sub>& sub) {
    std::vector<std::string> lines;
    for (auto line = sub->pop(0); line && !line->empty(); line = sub->pop(0)) lines.push_back(*line);
    return lines;
}

TEST_F(IconControlTest, EventLineFormat) {
    icon->setBus(&bus, 7);
    icon->setLed(Btn{0x10}, true);
    const auto lines = drain(sub);
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "{\"ms\":";
    const std::string tail = ",\"port\":7,\"dir\":\"out\",\"name\":\"\",\"bytes\":[144,16,127]}";
    // The line must be {"ms":<13 digits> followed by port, direction, an empty name and the bytes
    // in decimal: 90 10 7F is 144,16,127.
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const std::size_t digits = lines[0].find_first_not_of("0123456789", head.size());
    EXPECT_EQ(digits, head.size() + 13) << "milliseconds since the epoch: " << lines[0];
    EXPECT_EQ(lines[0].substr(digits), tail);
}

TEST_F(IconControlTest, ResetToIdlePublishesAllButMetersAndSysEx) {
    icon->setBus(&bus, 2);
    icon->resetToIdle();
    // After the reset, a meter message, a message led by F7 and an empty vector also go through
    // sendVec; none of them may be published.
    icon->sendVec(hexBytes("D0 35"));
    icon->sendVec(hexBytes("F7 01"));
    icon->sendVec({});
    const auto lines = drain(sub);

    std::vector<std::string> expected;
    for (const auto& hex : idleSequence()) {
        const Bytes b = hexBytes(hex);
        // Meter (D0) and SysEx messages are left out of the expectation, leaving LED note-offs,
        // faders and rings.
        if ((b[0] & 0xF0) == 0xD0 || b[0] == 0xF0) continue;
        expected.push_back(hex);
    }
    ASSERT_EQ(expected.size(), 86u + 9u + 8u);
    std::vector<std::string> published;
    for (const auto& line : lines) {
        Poco::JSON::Object::Ptr obj = Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(obj->getValue<std::string>("dir"), "out");
        EXPECT_EQ(obj->getValue<int>("port"), 2);
        EXPECT_EQ(obj->getValue<std::string>("name"), "");
        Bytes b;
        for (const auto& v : *obj->getArray("bytes")) b.push_back(static_cast<unsigned char>(v.convert<int>()));
        published.push_back(toHex(b));
    }
    EXPECT_EQ(published, expected);
}

// --- transport --------------------------------------------------------------------

TEST(IconControlTransport, OpenOutputRejectsIndexOutOfRange) {
    auto ports = makePorts();
    LogCapture log("IconControl");
    for (int index : {-1, 2}) {
        IconControl icon(index, ports);
        EXPECT_FALSE(icon.openOutput());
        EXPECT_TRUE(log.contains(Poco::Message::PRIO_ERROR,
                                 "IconControl: output port " + std::to_string(index) + " out of range"));
        EXPECT_FALSE(icon.snapshot().outputOpen);
    }
    EXPECT_EQ(ports->outputOpens(kSurfaceOut), 0);
}

// After a successful open, a failing reopen logs the error but leaves the first output in use, as
// the later setFader shows.
TEST(IconControlTransport, FailedOpenKeepsThePreviousOutput) {
    auto ports = makePorts();
    IconControl icon(1, ports);
    ASSERT_TRUE(icon.openOutput());
    EXPECT_EQ(icon.outputPortName(), "iCON P1-M V1.05");
    LogCapture log("IconControl");
    ports->failOutputOpens(kSurfaceOut, "device busy");
    EXPECT_FALSE(icon.openOutput());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_ERROR, "IconControl: openOutput failed: device busy"));
    EXPECT_TRUE(icon.snapshot().outputOpen);
    icon.setFader(0, 1);
    EXPECT_EQ(sentHex(*ports), std::vector<std::string>{"E0 01 00"});
}

// A driver built without ports fails to open with an empty reason, drops sends and cannot
// reconnect.
TEST(IconControlTransport, WithoutPortsOpenFailsCleanly) {
    IconControl icon(0, nullptr);
    LogCapture log("IconControl");
    EXPECT_FALSE(icon.openOutput());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_ERROR, "IconControl: openOutput failed: "));
    icon.setFader(0, 1);  // dropped without a word
    EXPECT_FALSE(icon.reconnect());
}

struct SendFailure {
    const char* name;
    bool throws;
};

class IconControlSendFailure : public IconControlTest, public ::testing::WithParamInterface<SendFailure> {};

// Runs once with a send that returns an error text and once with one that throws: either way the
// output is marked closed. The next LED is published to the bus but sent nowhere until openOutput
// is called again.
TEST_P(IconControlSendFailure, ClosesTheOutputAndLaterOnlyPublishes) {
    icon->setBus(&bus, 0);
    LogCapture log("IconControl");
    ports->failSends(kSurfaceOut, "gone", -1, GetParam().throws);
    icon->setLed(Btn{1}, true);
    EXPECT_FALSE(icon->snapshot().outputOpen);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "IconControl: send failed -- marking disconnected"));

    ports->clearFailures();
    icon->setLed(Btn{2}, true);
    EXPECT_TRUE(ports->sent().empty()) << "the output was dropped";
    EXPECT_EQ(drain(sub).size(), 2u) << "both lines were published before sending";
    ASSERT_TRUE(icon->openOutput());
    icon->setLed(Btn{3}, true);
    EXPECT_EQ(sentHex(*ports), std::vector<std::string>{"90 03 7F"});
}

INSTANTIATE_TEST_SUITE_P(Mcu, IconControlSendFailure,
                         ::testing::Values(SendFailure{"ErrorText", false}, SendFailure{"Exception", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With an RTP target set, openOutput succeeds without opening USB and closeOutput cannot make the
// driver look closed. Sends go to the target's port, a throwing target is only logged and leaves
// the output open, and received SysEx is logged against the virtual port.
TEST(IconControlTransport, RtpTargetTakesAllOutput) {
    auto ports = makePorts();
    IconControl icon(-1, ports);
    FakeTarget target;
    icon.setRtpOutput(&target, 260);
    EXPECT_TRUE(icon.openOutput());
    EXPECT_EQ(ports->outputOpens(kSurfaceOut), 0) << "USB is not touched";
    icon.closeOutput();
    EXPECT_TRUE(icon.snapshot().outputOpen) << "an RTP target always counts as open";

    icon.setFader(1, 5);
    ASSERT_EQ(target.sent.size(), 1u);
    EXPECT_EQ(target.sent[0].first, 260);
    EXPECT_EQ(toHex(target.sent[0].second), "E1 05 00");

    LogCapture log("IconControl");
    icon.feedMidi(hexBytes("F0 00 00 66 14 01 F7"));
    EXPECT_TRUE(log.contains("(RTP virt:260) payload=[]"));

    target.throws = true;
    icon.setFader(1, 6);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "IconControl: RTP send failed: peer gone"));
    EXPECT_TRUE(icon.snapshot().outputOpen);

    icon.setRtpOutput(nullptr, -1);
    EXPECT_FALSE(icon.snapshot().outputOpen) << "closeOutput cleared the flag; only the target hid it";
}

// Pauses of 5 ms come through the injected clock, and only when a target is set. Messages sent at
// each pause: initDevice pauses after its first SysEx (1) and after the 8 meter arms (9);
// resetToIdle pauses before starting (0) and after the LEDs (86), meters (102), upper lines (104),
// lower lines (106), faders and rings (123) and colours (124).
TEST(IconControlTransport, RtpTargetIsPacedBetweenBulkSteps) {
    auto ports = makePorts();
    IconControl icon(-1, ports);
    FakeTarget target;
    std::vector<std::size_t> pausesAt;  // how many messages had gone out at each pause
    ManualClock clock;
    clock.onSleep = [&](std::chrono::milliseconds ms) {
        EXPECT_EQ(ms.count(), 5);
        pausesAt.push_back(target.sent.size());
    };
    icon.setClock(clock);
    icon.initDevice();
    EXPECT_TRUE(pausesAt.empty()) << "a USB driver is never paused";

    icon.setRtpOutput(&target, 256);
    icon.initDevice();
    EXPECT_EQ(pausesAt, (std::vector<std::size_t>{1, 9}));
    pausesAt.clear();
    target.sent.clear();
    icon.resetToIdle();
    EXPECT_EQ(pausesAt, (std::vector<std::size_t>{0, 86, 102, 104, 106, 123, 124}));
    EXPECT_EQ(target.sent.size(), idleSequence().size());
}

// reconnectTo(-1) is refused and changes nothing; a valid index reopens there and runs initDevice,
// all ten messages going to the new output; an invalid index closes the old output before failing.
TEST(IconControlTransport, ReconnectToMovesToAnotherOutput) {
    auto ports = makePorts({"iCON P1-M", "iCON P1-X"});
    IconControl icon(0, ports);
    ASSERT_TRUE(icon.openOutput());
    EXPECT_FALSE(icon.reconnectTo(-1));
    EXPECT_TRUE(icon.snapshot().outputOpen) << "a negative index changes nothing";

    ASSERT_TRUE(icon.reconnectTo(1));
    const auto sent = ports->sent();
    ASSERT_EQ(sent.size(), 10u) << "initDevice follows the reopen";
    for (const auto& s : sent) EXPECT_EQ(s.output, "iCON P1-X");
    EXPECT_EQ(icon.snapshot().port, 1);
    EXPECT_EQ(icon.outputPortName(), "iCON P1-X");

    EXPECT_FALSE(icon.reconnectTo(5));
    EXPECT_FALSE(icon.snapshot().outputOpen) << "the old output was closed before the failed open";
}

// reconnect takes the first output name that matches, here index 1 over index 2; a name with only
// a lowercase "icon" doesn't match, so reconnect fails and leaves the output closed.
TEST(IconControlTransport, ReconnectFindsTheFirstMarkerName) {
    auto ports = makePorts({"Keyboard", "Desk P1X", "iCON P1-M"});
    IconControl icon(0, ports);
    LogCapture log("IconControl");
    ASSERT_TRUE(icon.reconnect());
    EXPECT_EQ(icon.snapshot().port, 1);
    EXPECT_TRUE(log.contains("IconControl: reconnect -- found OUT port 1: Desk P1X"));

    ports->removeOutput("Desk P1X");
    ports->removeOutput("iCON P1-M");
    ports->addOutput("icon lowercase");
    EXPECT_FALSE(icon.reconnect());
    EXPECT_FALSE(icon.snapshot().outputOpen);
}

}  // namespace

namespace {

// Input, output and readers on different threads at once, with a callback that
// writes back into the driver: nothing deadlocks and no message is torn.
TEST_F(IconControlTest, InputOutputAndSnapshotsRunTogether) {
    icon->setBus(&bus, 0);
    {
        std::lock_guard<std::mutex> lock(icon->stateMutex);
        icon->onFader = [this](int f, int v) { icon->setFader(f, v); };
    }
    std::thread input([&] {
        for (int i = 0; i < 200; ++i) icon->feedMidi({0xE0, static_cast<unsigned char>(i & 0x7F), 0x10});
    });
    std::thread mapper([&] {
        for (int i = 0; i < 5; ++i) icon->resetToIdle();
    });
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) (void)icon->snapshot();
    });
    input.join();
    mapper.join();
    reader.join();
    // Each of the 200 fader inputs is echoed by the callback, so 200 three-byte sends add to five
    // full idle sequences; a message of any other length would mean bytes from two threads were
    // mixed.
    const auto sent = ports->sent();
    EXPECT_EQ(sent.size(), 200u + 5u * idleSequence().size());
    for (const auto& s : sent) EXPECT_TRUE(s.bytes.size() == 2 || s.bytes.size() == 3 || s.bytes.front() == 0xF0);
}

}  // namespace
