/*
 * Tests RequestFraming, which is fed raw request bytes by take and answers how many of them belong
 * to the current request. Its state stays NeedMore until the request ends (Whole) or breaks a rule
 * (Malformed, with a status of 400, 501 or 505). Every row of a single table is fed whole and then
 * one byte at a time, and must end in the same state with the same count or status. Further tests
 * read what a whole head says about its body, and check the fixed closing answer for an error
 * status.
 */
#include "core/HttpFraming.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using State = RequestFraming::State;

// One request's bytes together with its expected outcome; takenOrStatus means bytes consumed for
// Whole and the HTTP status for Malformed, and NeedMore rows leave it 0.
struct Row {
    const char* label;
    std::string bytes;
    State state;
    // Whole: how many of the bytes are the request's. Malformed: the status.
    std::size_t takenOrStatus;
};

// 9 bytes; "GET / HTTP/1.1\r\n" is 16, so with this line and the closing "\r\n" the first row is
// 27 bytes.
const std::string kHost = "Host: h\r\n";

// A Whole row's count stops where its request ends: for the length row, 18 + 19 + 2 bytes of head
// plus the 3-byte body give 42, leaving the following GET unread.
const Row kRows[] = {
    // Well formed, whole.
    {"a GET without a body", "GET / HTTP/1.1\r\n" + kHost + "\r\n", State::Whole, 27},
    {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", State::Whole, 18},
    {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::Whole, 22},
    {"a body by its length, the next request after it",
     "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n", State::Whole, 42},
    {"a length of 0", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", State::Whole, 39},
    {"a length with blanks around it", "POST /a HTTP/1.1\r\nContent-Length:  2 \r\n\r\nab", State::Whole, 43},
    {"chunks, an extension and trailers, the next request after them",
     "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\nGET /",
     State::Whole, 86},
    {"chunk sizes in either case and with leading zeros",
     "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0000000a\r\n0123456789\r\n00\r\n\r\n", State::Whole, 76},
    {"a blank before an extension", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1 ;e\r\nx\r\n0\r\n\r\n",
     State::Whole, 62},
    {"field values beyond ASCII and with tabs", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\tau lait\r\n\r\n", State::Whole,
     36},
    {"a field name of every token character", "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~aZ09: v\r\n\r\n", State::Whole, 42},

    // Not yet whole.
    {"a head without its empty line", "GET / HTTP/1.1\r\n" + kHost, State::NeedMore, 0},
    {"a head whose last CR came alone", "GET / HTTP/1.1\r\n\r", State::NeedMore, 0},
    {"a body short of its length", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", State::NeedMore, 0},
    {"chunks without the last", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", State::NeedMore, 0},
    {"the last chunk without the trailers' end", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
     State::NeedMore, 0},

    // Malformed: 400, 505 or 501.
    {"Content-Length and chunked", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     State::Malformed, 400},
    {"chunked and Content-Length", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     State::Malformed, 400},
    {"two differing lengths", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", State::Malformed,
     400},
    {"two equal lengths", "POST /a HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n", State::Malformed, 400},
    {"a list of lengths", "POST /a HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n", State::Malformed, 400},
    {"a negative length", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Malformed, 400},
    {"a signed length", "POST /a HTTP/1.1\r\nContent-Length: +1\r\n\r\n", State::Malformed, 400},
    {"an empty length", "POST /a HTTP/1.1\r\nContent-Length:\r\n\r\n", State::Malformed, 400},
    {"a length of 19 digits", "POST /a HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n\r\n", State::Malformed, 400},
    {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", State::Malformed, 400},
    {"a negative chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", State::Malformed, 400},
    {"a chunk size of 2^64-1",
     "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", State::Malformed, 400},
    {"a chunk size of nine digits", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n000000001\r\n",
     State::Malformed, 400},
    {"a chunk size in C's form", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x1\r\n", State::Malformed, 400},
    {"an empty chunk size line", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", State::Malformed, 400},
    {"a blank after a chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\n", State::Malformed, 400},
    {"a chunk longer than its size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
     State::Malformed, 400},
    {"a chunk ended by a bare LF", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\n", State::Malformed,
     400},
    {"a chunk size line ended by a bare LF", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\na",
     State::Malformed, 400},
    {"a malformed trailer", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad trailer\r\n\r\n",
     State::Malformed, 400},
    {"a coding before chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", State::Malformed, 501},
    {"chunked not last", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", State::Malformed, 400},
    {"another coding alone", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", State::Malformed, 400},
    {"two Transfer-Encoding fields",
     "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", State::Malformed, 400},
    {"chunks in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", State::Malformed, 400},
    {"a header name with a space", "GET / HTTP/1.1\r\nContent Length: 3\r\n\r\n", State::Malformed, 400},
    {"a blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", State::Malformed, 400},
    {"a header name with a control byte", "GET / HTTP/1.1\r\nX\x01Y: 1\r\n\r\n", State::Malformed, 400},
    {"an empty header name", "GET / HTTP/1.1\r\n: v\r\n\r\n", State::Malformed, 400},
    {"a header line without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::Malformed, 400},
    {"NUL in a header value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), State::Malformed, 400},
    {"DEL in a header value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", State::Malformed, 400},
    {"a folded header line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", State::Malformed, 400},
    {"bare LF line ends", "GET / HTTP/1.1\n" + kHost + "\n", State::Malformed, 400},
    {"a bare LF ending the head", "GET / HTTP/1.1\r\nHost: h\r\n\n", State::Malformed, 400},
    {"a bare CR inside a line", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", State::Malformed, 400},
    {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", State::Malformed, 505},
    {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", State::Malformed, 505},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", State::Malformed, 505},
    {"a version in lower case", "GET / http/1.1\r\n\r\n", State::Malformed, 400},
    {"a version of two digits", "GET / HTTP/1.10\r\n\r\n", State::Malformed, 400},
    {"no version", "GET /\r\n\r\n", State::Malformed, 400},
    {"two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n", State::Malformed, 400},
    {"a blank in the target", "GET /a b HTTP/1.1\r\n\r\n", State::Malformed, 400},
    {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", State::Malformed, 400},
    {"a method that is not a token", "G(T / HTTP/1.1\r\n\r\n", State::Malformed, 400},
    {"a head beyond its limit", "GET / HTTP/1.1\r\nX: " + std::string(RequestFraming::kMaxHead, 'a') + "\r\n\r\n",
     State::Malformed, 400},
};

// Whole rows compare the count taken, and Malformed rows compare the status. NeedMore rows must
// have taken every byte, since none of them is surplus.
void expectRow(const Row& row, const RequestFraming& framing, std::size_t taken) {
    EXPECT_EQ(framing.state(), row.state);
    if (row.state == State::Whole) {
        EXPECT_EQ(taken, row.takenOrStatus);
    } else if (row.state == State::Malformed) {
        EXPECT_EQ(framing.status(), static_cast<int>(row.takenOrStatus));
    } else {
        EXPECT_EQ(taken, row.bytes.size());
    }
}

}  // namespace

TEST(HttpFraming, EveryRowGivenAtOnce) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        RequestFraming framing;
        // One call with the whole row: its return value is the count expectRow checks.
        const std::size_t taken = framing.take(row.bytes);
        expectRow(row, framing, taken);
    }
}

// A peer may send any row a byte at a time: where the request ends and what is wrong
// with it are the same.
TEST(HttpFraming, EveryRowGivenAByteAtATime) {
    // The same rows one byte at a time, for a peer that splits a request anywhere, even between
    // the CR and LF of one line ending.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        RequestFraming framing;
        std::size_t taken = 0;
        for (const char c : row.bytes) {
            // Feeding stops once the state leaves NeedMore. Otherwise bytes of a following
            // request, such as the GET after a body, would be offered too and the sum would no
            // longer match the request's own length.
            if (framing.state() != State::NeedMore) break;
            // A view over the single byte c, which lives for the duration of this call.
            taken += framing.take(std::string_view(&c, 1));
        }
        expectRow(row, framing, taken);
    }
}

TEST(HttpFraming, TheHeadTellsHowTheBodyComes) {
    // The expected flags and length for each head; only the head is sent, never the body.
    const struct {
        const char* label;
        std::string head;
        bool body, chunked, continues;
        std::uint64_t length;
    } cases[] = {
        {"no body", "GET / HTTP/1.1\r\n\r\n", false, false, false, 0},
        {"a length", "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", true, false, false, 20000},
        {"chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, true, false, 0},
        {"a length, asked for", "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", true, false,
         true, 2},
        {"chunks, asked for", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true,
         true, true, 0},
        {"nothing to ask for", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false, false,
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RequestFraming framing;
        // take consumes the head and nothing more, since no body bytes follow it.
        EXPECT_EQ(framing.take(c.head), c.head.size());
        // headWhole is true here while the state may still await a body, which is why it is
        // asserted instead of state().
        ASSERT_TRUE(framing.headWhole());
        EXPECT_EQ(framing.hasBody(), c.body);
        EXPECT_EQ(framing.chunked(), c.chunked);
        // Expect is matched case-insensitively ("100-Continue" counts), but only when a body
        // follows; with Content-Length 0 there is nothing to ask for, so it reports false.
        EXPECT_EQ(framing.expectsContinue(), c.continues);
        // A chunked head reports length 0, since its size is only known from the chunks.
        EXPECT_EQ(framing.contentLength(), c.length);
        // No body byte has been taken yet, since only the head was fed.
        EXPECT_EQ(framing.bodyTaken(), 0u);
    }
}

TEST(HttpFraming, AClosingAnswerCarriesItsStandardReason) {
    // The closing answer carries no body, and its Connection: close header tells the client the
    // connection ends after it.
    EXPECT_EQ(closingAnswer(400), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // The first 39 bytes are exactly "HTTP/1.1 505 HTTP Version Not Supported", so the check
    // covers the status and its standard reason and no more.
    EXPECT_EQ(closingAnswer(505).substr(0, 39), "HTTP/1.1 505 HTTP Version Not Supported");
}
