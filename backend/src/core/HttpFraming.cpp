/*
 * Runs RequestFraming as a state machine fed slice by slice. take sends each slice to takeHead, to
 * a countdown over a Content-Length body, or to takeChunks, according to `step`, and stops once
 * the state leaves NeedMore. takeHead and takeChunks share lineByte, which builds the pending line
 * in `line` and keeps its `cr` flag between calls, so a CRLF may be split across slices. headLine
 * checks the request line and hands each field to field, which records the framing headers;
 * headEnded then picks the body step. closingAnswer builds the refusal the caller sends before it
 * closes.
 */
#include "core/HttpFraming.h"

#include <Poco/Net/HTTPResponse.h>

#include <algorithm>

namespace {

bool tokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), tokenChar); }

// Visible characters, blanks and tabs, and bytes beyond ASCII; no control byte.
bool fieldText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // 0x09 and 0x20 pass while 0x00 or 0x0d fail; the unsigned cast lets bytes of 0x80 and up
        // pass.
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

// A request target: visible ASCII only (anything else comes percent-encoded).
bool target(std::string_view text) {
    // Whether char is signed or not, a byte of 0x80 or more fails one of the two bounds.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z'; the callers compare against fixed
               // names.
               return (x | 0x20) == (y | 0x20);
           });
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::size_t RequestFraming::take(std::string_view bytes) {
    std::size_t taken = 0;
    // One slice can end the head and start the body. takeHead returns once headEnded moves `step`,
    // and the next pass counts the body bytes.
    while (taken < bytes.size() && current == State::NeedMore) {
        const std::string_view rest = bytes.substr(taken);
        std::size_t n = 0;
        if (step == Step::Head) {
            n = takeHead(rest);
        } else if (step == Step::Length) {
            // With left = 5 and 100 bytes given, n = 5, the request becomes whole, and take
            // returns 5 of the 100.
            n = static_cast<std::size_t>(std::min<std::uint64_t>(left, rest.size()));
            left -= n;
            afterHead += n;
            if (left == 0) whole();
        } else {
            n = takeChunks(rest);
            afterHead += n;
        }
        // What a malformed request brought is not the request's.
        if (current == State::Malformed) return taken;
        taken += n;
    }
    return taken;
}

void RequestFraming::malformed(int status) {
    current = State::Malformed;
    refusal = status;
}

void RequestFraming::whole() {
    step = Step::Done;
    current = State::Whole;
}

// Lines of the head and the trailers: CRLF ends each, and a CR goes with nothing else.
std::size_t RequestFraming::takeHead(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && step == Step::Head && current == State::NeedMore) {
        const char c = bytes[i++];
        // headBytes counts CR, LF and leading empty lines across every call, so the whole head is
        // held to kMaxHead.
        if (++headBytes > kMaxHead) {
            malformed();
            break;
        }
        const LineByte taken = lineByte(c);
        if (taken == LineByte::Broken) {
            malformed();
            break;
        }
        if (taken == LineByte::LineEnd) {
            // headLine may end the head and move `step`, which ends this loop so that the body
            // bytes go to take's next pass.
            headLine(line);
            line.clear();
        }
    }
    return i;
}

RequestFraming::LineByte RequestFraming::lineByte(char c) {
    // A CR must be followed at once by LF, so "a\rb" breaks the request. The flag outlives the
    // call, so a CR ending one slice and an LF starting the next still end the line.
    if (cr) {
        cr = false;
        return c == '\n' ? LineByte::LineEnd : LineByte::Broken;
    }
    if (c == '\r') {
        cr = true;
    } else if (c == '\n') {
        return LineByte::Broken;
    } else {
        line.push_back(c);
    }
    return LineByte::Taken;
}

void RequestFraming::headLine(std::string_view text) {
    if (!requestLineSeen) {
        // Empty lines before the request line are left over from an earlier request.
        if (text.empty()) return;
        requestLineSeen = true;
        // The line needs exactly two spaces. For "GET / HTTP/1.1", first = 3 and second = 5. A
        // third space, a missing one, or two spaces side by side (an empty target) is refused.
        const auto first = text.find(' ');
        const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
        if (second == std::string_view::npos || text.find(' ', second + 1) != std::string_view::npos ||
            !token(text.substr(0, first)) || !target(text.substr(first + 1, second - first - 1))) {
            malformed();
            return;
        }
        const std::string_view version = text.substr(second + 1);
        // The shape is checked before the value, so "HTTP/2.0" gets 505 while "HTTP/11" gets 400.
        if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
            version[6] != '.' || version[7] < '0' || version[7] > '9') {
            malformed();
            return;
        }
        // After the 505, take's loop stops on Malformed, so no header line is read.
        if (version != "HTTP/1.1" && version != "HTTP/1.0") malformed(505);
        http10 = version == "HTTP/1.0";
        return;
    }
    if (text.empty()) {
        headEnded();
        return;
    }
    field(text, false);
}

void RequestFraming::field(std::string_view text, bool trailer) {
    // A folded line continues the one before: refused, not joined.
    const auto colon = text.find(':');
    // An empty name (":x") fails here, as does a value holding a control byte.
    if (colon == std::string_view::npos || !token(text.substr(0, colon)) || !fieldText(text.substr(colon + 1))) {
        malformed();
        return;
    }
    // Trailers are checked for form only; a Content-Length or Transfer-Encoding among them changes
    // no framing.
    if (trailer) return;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimmed(text.substr(colon + 1));
    if (sameName(name, "Content-Length")) {
        // Two of them, even equal, would let a guard and the server read different ones.
        if (++lengths > 1 || value.empty() || value.size() > kMaxLengthDigits ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            malformed();
            return;
        }
        length = 0;
        // Leading zeros are taken, so "007" gives 7; at most 18 digits keep the sum within 64
        // bits.
        for (const char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    } else if (sameName(name, "Host")) {
        if (++hosts > 1) malformed();
    } else if (sameName(name, "Transfer-Encoding")) {
        if (++codings > 1) {
            malformed();
            return;
        }
        // Only chunks are read; chunked must come last, or where the body ends is unknown.
        const auto comma = value.rfind(',');
        // "gzip, chunked" leaves last = "chunked" and unknownCoding set, so it is refused with 501
        // at the head's end; "chunked, gzip" leaves "gzip", which gives 400.
        const std::string_view last = trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
        if (!sameName(last, "chunked")) {
            malformed();
            return;
        }
        unknownCoding = comma != std::string_view::npos;
        chunkedBody = true;
    } else if (sameName(name, "Upgrade")) {
        upgrade = true;
    } else if (sameName(name, "Expect")) {
        // A later Expect overrides an earlier one, and any value but "100-continue" clears it.
        continueExpected = sameName(value, "100-continue");
    }
}

void RequestFraming::headEnded() {
    if (current != State::NeedMore) return;
    // Both framings at once, or chunks on HTTP/1.0, give 400. That check comes before the 501, so
    // a request with both faults is answered 400.
    if (codings > 0 && (lengths > 0 || http10)) {
        malformed();
        return;
    }
    if (unknownCoding) {
        malformed(501);
        return;
    }
    // Expect on a request without a body is dropped, so no caller sends "100 Continue" for
    // nothing.
    continueExpected = continueExpected && hasBody();
    if (chunkedBody) {
        step = Step::ChunkLine;
    } else if (length > 0) {
        step = Step::Length;
        left = length;
    } else {
        whole();
    }
}

std::size_t RequestFraming::takeChunks(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && current == State::NeedMore) {
        if (step == Step::ChunkData) {
            // Chunk data is counted in bulk, not through lineByte; only the size lines, data ends
            // and trailers go byte by byte.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size() - i));
            i += n;
            left -= n;
            if (left == 0) step = Step::ChunkDataEnd;
            continue;
        }
        const char c = bytes[i++];
        // A chunk's data ends with CRLF and nothing else.
        if (step == Step::ChunkDataEnd && !cr && c != '\r') {
            malformed();
            break;
        }
        if (step == Step::Trailers && ++trailerBytes > kMaxHead) {
            malformed();
            break;
        }
        // The check comes before the byte is added, so a size line is held to kMaxChunkLine bytes,
        // its CR and LF not counted.
        if (step == Step::ChunkLine && line.size() >= kMaxChunkLine) {
            malformed();
            break;
        }
        const LineByte taken = lineByte(c);
        if (taken == LineByte::Broken) {
            malformed();
            break;
        }
        if (taken == LineByte::LineEnd) {
            if (step == Step::ChunkLine) {
                chunkLine(line);
            } else if (step == Step::ChunkDataEnd) {
                step = Step::ChunkLine;
            } else if (line.empty()) {
                whole();
            } else {
                field(line, true);
            }
            line.clear();
        }
    }
    return i;
}

void RequestFraming::chunkLine(std::string_view text) {
    std::size_t digits = 0;
    std::uint64_t size = 0;
    // "1a;name=v" gives size 26, digits 2 and the extension ";name=v".
    while (digits < text.size() && hexDigit(text[digits]) >= 0) {
        size = size * 16 + static_cast<std::uint64_t>(hexDigit(text[digits]));
        ++digits;
    }
    // More digits than a 32-bit size holds is more than any body here.
    if (digits == 0 || digits > 8) {
        malformed();
        return;
    }
    const std::string_view extension = text.substr(digits);
    const std::string_view rest = trimmed(extension);
    // "1a ;x" passes, since blanks before ';' are trimmed, while "1a x" fails for lack of ';'.
    if (!rest.empty() && (rest.front() != ';' || !fieldText(rest))) {
        malformed();
        return;
    }
    if (!extension.empty() && rest.empty()) {
        // Blanks after the size go only before an extension.
        malformed();
        return;
    }
    // A zero-size chunk ends the data; trailer lines follow until an empty line.
    if (size == 0) {
        step = Step::Trailers;
    } else {
        step = Step::ChunkData;
        left = size;
    }
}

std::string closingAnswer(int status) {
    // closingAnswer(400) yields "HTTP/1.1 400 Bad Request" with Connection: close and
    // Content-Length: 0, so the peer knows the answer ends there.
    const auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
    return "HTTP/1.1 " + std::to_string(status) + " " + Poco::Net::HTTPResponse::getReasonForStatus(code) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}
