/*
 * Checks WsMessageReader's protocol rules, mostly as a strict server reading a client. Each case
 * is one connection, with its own reader bounded at 16 bytes. Every step is one encoded frame fed
 * byte by byte through take. take turns the reader's status, and the opcode of what it hands out,
 * into a Kind and a payload or close code. A second test goes through close codes one by one. A
 * third shows that the default rules accept what the strict ones refuse.
 */
#include "console/WsFrameCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a frame asks of the server that reads it.
enum class Kind { None, Message, Ping, Close, Fail };

// Short names for the codec's flag bits and opcodes, so the tables can OR FIN with an opcode.
constexpr int kFin = WsFrameCodec::kFin;
constexpr int kText = WsFrameCodec::kText;
constexpr int kBinary = WsFrameCodec::kBinary;
constexpr int kCont = WsFrameCodec::kContinuation;
constexpr int kClose = WsFrameCodec::kClose;
constexpr int kPing = WsFrameCodec::kPing;
constexpr int kPong = WsFrameCodec::kPong;

// One frame on the wire: a client's masked, a server's not.
std::string frame(int flags, const std::string& payload, bool masked = true) {
    // A fixed mask keeps client frames reproducible. Unmasked frames exist to check that a strict
    // server refuses them.
    return masked ? WsFrameCodec::encodeClientFrame(flags, payload.data(), payload.size(), 0x0BADF00D)
                  : WsFrameCodec::encodeServerFrame(flags, payload);
}

// code is filled only for Fail; payload only for Message, Ping and Close.
struct Outcome {
    Kind kind = Kind::None;
    std::string payload;
    int code = 0;
};

// Feeds one frame's bytes, one at a time, and says what the reader hands out then.
Outcome take(WsMessageReader& reader, const std::string& wire) {
    // All of one frame's bytes go in before a single next(), so each step yields at most one
    // outcome.
    for (const char byte : wire) reader.feed(&byte, 1);
    WsFrame out;
    switch (reader.next(out)) {
        case WsMessageReader::Status::NeedMore:
            // NeedMore means the frame was taken in with nothing to hand out, as for a fragment
            // that does not end its message.
            return {};
        case WsMessageReader::Status::TooLarge:
            // TooLarge carries no code from the reader, so it maps to kMessageTooBig. The table
            // expects that code to be 1009.
            return {Kind::Fail, {}, WsMessageReader::kMessageTooBig};
        case WsMessageReader::Status::Broken:
            return {Kind::Fail, {}, reader.brokenCode()};
        case WsMessageReader::Status::Message:
            break;
    }
    // Pongs map to None as if nothing came out. Text, binary and joined messages fall through to
    // Message.
    switch (out.flags & WsFrameCodec::kOpcodeMask) {
        case WsFrameCodec::kPing:
            return {Kind::Ping, out.payload};
        case WsFrameCodec::kClose:
            return {Kind::Close, out.payload};
        case WsFrameCodec::kPong:
            return {};
        default:
            return {Kind::Message, out.payload};
    }
}

// Builds a close payload: the code as two big-endian bytes, then the reason. For example, 1000
// becomes 0x03 0xE8.
std::string closeBody(int code, const std::string& reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// The input frame and what the reader must hand out once it has read that frame.
struct Step {
    std::string in;
    Kind kind;
    std::string payload = {};  // Message, Ping, Close
    int code = 0;              // Fail
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Each case is one connection's frames in order, with what each asks of the reader.
const Case kCases[] = {
    {"a whole text", {{frame(kFin | kText, "{}"), Kind::Message, "{}"}}},
    {"a whole binary, not read as UTF-8", {{frame(kFin | kBinary, "\xFF"), Kind::Message, "\xFF"}}},
    {"three fragments joined",
     {{frame(kText, "{\"a\""), Kind::None}, {frame(kCont, ":"), Kind::None}, {frame(kFin | kCont, "1}"), Kind::Message, "{\"a\":1}"}}},
    {"a ping between fragments is answered, the message goes on",
     {{frame(kText, "ab"), Kind::None},
      {frame(kFin | kPing, "p"), Kind::Ping, "p"},
      {frame(kFin | kPong, ""), Kind::None},
      {frame(kFin | kCont, "cd"), Kind::Message, "abcd"}}},
    {"a character split across fragments",
     {{frame(kText, "\xC3"), Kind::None}, {frame(kFin | kCont, "\xA9"), Kind::Message, "\xC3\xA9"}}},
    {"after a message another begins",
     {{frame(kFin | kText, "x"), Kind::Message, "x"}, {frame(kBinary, "y"), Kind::None},
      {frame(kFin | kCont, "z"), Kind::Message, "yz"}}},
    {"a message of exactly the bound", {{frame(kText, std::string(10, 'a')), Kind::None},
                                        {frame(kFin | kCont, std::string(6, 'a')), Kind::Message, std::string(16, 'a')}}},
    {"fragments beyond the bound together",
     {{frame(kText, std::string(10, 'a')), Kind::None}, {frame(kCont, std::string(7, 'a')), Kind::Fail, {}, 1009}}},
    {"an unmasked frame from a client", {{frame(kFin | kText, "{}", false), Kind::Fail, {}, 1002}}},
    {"a reserved bit", {{frame(kFin | 0x40 | kText, "{}"), Kind::Fail, {}, 1002}}},
    {"another reserved bit on a ping", {{frame(kFin | 0x10 | kPing, ""), Kind::Fail, {}, 1002}}},
    {"a reserved data opcode", {{frame(kFin | 0x3, ""), Kind::Fail, {}, 1002}}},
    {"a reserved control opcode", {{frame(kFin | 0xB, ""), Kind::Fail, {}, 1002}}},
    {"a fragmented ping", {{frame(kPing, "p"), Kind::Fail, {}, 1002}}},
    {"a ping of 126 bytes", {{frame(kFin | kPing, std::string(126, 'p')), Kind::Fail, {}, 1002}}},
    {"a ping of 125 bytes", {{frame(kFin | kPing, std::string(125, 'p')), Kind::Ping, std::string(125, 'p')}}},
    {"a continuation with nothing begun", {{frame(kFin | kCont, "x"), Kind::Fail, {}, 1002}}},
    {"a new message inside a message", {{frame(kText, "a"), Kind::None}, {frame(kFin | kText, "b"), Kind::Fail, {}, 1002}}},
    {"text that is no UTF-8", {{frame(kFin | kText, "\xC3\x28"), Kind::Fail, {}, 1007}}},
    {"a surrogate in text", {{frame(kFin | kText, "\xED\xA0\x80"), Kind::Fail, {}, 1007}}},
    {"text cut inside a character", {{frame(kText, "a"), Kind::None}, {frame(kFin | kCont, "\xE2\x82"), Kind::Fail, {}, 1007}}},
    {"a close without a code", {{frame(kFin | kClose, ""), Kind::Close, ""}}},
    {"a close with a code and a reason", {{frame(kFin | kClose, closeBody(1000, "bye")), Kind::Close, closeBody(1000, "bye")}}},
    {"a close with an application's code", {{frame(kFin | kClose, closeBody(4999)), Kind::Close, closeBody(4999)}}},
    {"a close between fragments", {{frame(kText, "a"), Kind::None}, {frame(kFin | kClose, closeBody(1001)), Kind::Close, closeBody(1001)}}},
    {"a close of one byte", {{frame(kFin | kClose, "\x03"), Kind::Fail, {}, 1002}}},
    {"a close with a reason that is no UTF-8", {{frame(kFin | kClose, closeBody(1000, "\xFF")), Kind::Fail, {}, 1007}}},
};

// Bounds in the table: 10 + 6 = 16 bytes is accepted and 10 + 7 = 17 fails with 1009. A 126-byte
// ping fails with 1002 while 125 passes. ASSERT_EQ on the kind returns from the whole test, so a
// mismatch skips every later case as well.
TEST(WsMessageReader, AServerReadsItsClientsFramesByTheRules) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, so no half-joined message carries over from the previous
        // connection.
        WsMessageReader reader(16, WsMessageReader::Rules::StrictServer);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            const auto& step = c.steps[i];
            const Outcome out = take(reader, step.in);
            ASSERT_EQ(static_cast<int>(out.kind), static_cast<int>(step.kind));
            if (step.kind == Kind::Fail) {
                EXPECT_EQ(out.code, step.code);
            } else if (step.kind != Kind::None) {
                EXPECT_EQ(out.payload, step.payload);
            }
        }
    }
}

// Each code is checked twice: directly with closeCodeMaySend, and as a close frame, which must
// read as Close when allowed and as Fail when not. Edges such as 999 and 1000, 2999 and 3000, and
// 4999 and 5000 pin the bounds of the allowed ranges.
TEST(WsMessageReader, CloseCodesThatMayBeSent) {
    const struct {
        int code;
        bool may;
    } codes[] = {{0, false},    {999, false},  {1000, true},  {1003, true},  {1004, false}, {1005, false},
                 {1006, false}, {1007, true},  {1011, true},  {1014, true},  {1015, false}, {1016, false},
                 {2999, false}, {3000, true},  {4999, true},  {5000, false}, {65535, false}};
    for (const auto& c : codes) {
        EXPECT_EQ(WsMessageReader::closeCodeMaySend(c.code), c.may) << c.code;
        // A fresh reader for each code, so one code's outcome does not depend on the one before.
        WsMessageReader reader(16, WsMessageReader::Rules::StrictServer);
        const auto out = take(reader, frame(kFin | kClose, closeBody(c.code)));
        EXPECT_EQ(out.kind, c.may ? Kind::Close : Kind::Fail) << c.code;
    }
}

// One reader with default rules takes an unmasked frame, invalid UTF-8 text and a continuation
// with nothing begun. The strict table refuses each of them with 1002 or 1007.
TEST(WsMessageReader, AConsolesFramesAreReadLeniently) {
    // A console's quirks are its own: what a server must refuse of a client is taken from it.
    WsMessageReader reader(16);
    EXPECT_EQ(take(reader, frame(kFin | kText, "ok", false)).kind, Kind::Message);
    EXPECT_EQ(take(reader, frame(kFin | kText, "\xC3\x28", false)).kind, Kind::Message);
    EXPECT_EQ(take(reader, frame(kFin | kCont, "x", false)).kind, Kind::Message);
}

}  // namespace
