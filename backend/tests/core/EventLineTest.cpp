/*
 * Checks the one-line JSON texts built for incoming and outgoing MIDI messages, port clears and
 * matrix changes. Field order and spelling must match exactly. A port name with any bytes must
 * parse back unchanged, with no raw byte below 0x20 in the line, and a name that is not valid
 * UTF-8 is replaced so that the line is valid.
 */
#include "core/EventLine.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

namespace {

TEST(MidiEventLine, ExactTextForPlainName) {
    // The millisecond count is larger than 32 bits and must be printed whole.
    EXPECT_EQ(midiEventLine(1700000000123, 3, "Desk", {144, 32, 127}),
              R"({"ms":1700000000123,"port":3,"name":"Desk","bytes":[144,32,127]})");
    EXPECT_EQ(midiEventLine(0, 0, "", {}), R"({"ms":0,"port":0,"name":"","bytes":[]})");
}

// Whatever a port name holds, the line parses back to the same name.
TEST(MidiEventLine, AnyNameRoundTripsThroughAJsonParser) {
    // The NUL name is built with an explicit length of 5, so the byte after NUL is kept and must
    // also round-trip.
    const std::vector<std::string> names{"Desk \"A\"", "back\\slash", "tab\tnew\nline\r", std::string("nul\0x", 5),
                                         "\x01\x1f\x7f", "caf\xc3\xa9"};
    for (const auto& name : names) {
        const auto line = midiEventLine(5, 1, name, {0xF0, 0xF7});
        Poco::JSON::Parser parser;
        Poco::JSON::Object::Ptr obj;
        ASSERT_NO_THROW(obj = parser.parse(line).extract<Poco::JSON::Object::Ptr>()) << line;
        EXPECT_EQ(obj->getValue<std::string>("name"), name) << line;
        // Every control byte in a name must come out escaped, so no byte in the line is below
        // 0x20.
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
    }
}

// A name that is no UTF-8 (a JACK port's, cut by a device) gives a line that is.
TEST(MidiEventLine, ANameThatIsNoUtf8IsRepaired) {
    EXPECT_EQ(midiEventLine(5, 1, "Port \xFF\xC3", {}),
              "{\"ms\":5,\"port\":1,\"name\":\"Port \xEF\xBF\xBD\xEF\xBF\xBD\",\"bytes\":[]}");
}

TEST(MidiEventLine, EscapesQuoteAndBackslashWithABackslash) {
    EXPECT_NE(midiEventLine(1, 1, "a\"b\\c", {}).find(R"("name":"a\"b\\c")"), std::string::npos);
}

TEST(EventLines, OutgoingSurfaceMessagePeerArrivalAndMatrixChange) {
    // An outgoing message adds "dir":"out" after the port and carries an empty name.
    EXPECT_EQ(midiOutEventLine(1700000000123, 260, {176, 48, 6}),
              R"({"ms":1700000000123,"port":260,"dir":"out","name":"","bytes":[176,48,6]})");
    EXPECT_EQ(portClearLine(281), R"({"portClear":281})");
    EXPECT_EQ(matrixChangedLine(), R"({"type":"matrix"})");
}

}  // namespace
