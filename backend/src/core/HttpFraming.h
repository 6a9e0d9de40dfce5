#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where one HTTP/1.x request ends, and whether it is well formed, told from its bytes
// as they come, read strictly (RFC 9112): lines end in CRLF only; a request line of
// method, target and "HTTP/1.0" or "HTTP/1.1" (another version: 505); header names of
// token characters, values without NUL or other control bytes, no folded lines; at most
// one Content-Length (a plain number) and one Host; a body framed by Content-Length or
// by chunks, never both; chunk sizes of 1 to 8 hexadecimal digits; trailers as headers.
// Anything else is malformed: 400, and the connection must close. Every reader of the
// server's requests, whether it has a thread or not, feeds its bytes through this, so
// that nothing past the request's end is taken for it and nothing lenient gets through.
// Pure rule over bytes: the caller reads, answers and closes.
class RequestFraming {
public:
    // The head's bytes at most, and those of a chunk's size line or of the trailers.
    static constexpr std::size_t kMaxHead = 32 * 1024;
    static constexpr std::size_t kMaxChunkLine = 4096;
    // Content-Length digits taken (no number of them can overflow).
    static constexpr std::size_t kMaxLengthDigits = 18;

    enum class State { NeedMore, Whole, Malformed };

    // Takes the bytes that follow those taken before and answers how many of them belong
    // to this request: fewer than given once it is whole (the rest is the next request's),
    // none once it is malformed.
    std::size_t take(std::string_view bytes);

    State state() const { return current; }
    // The status a malformed request is answered with.
    int status() const { return refusal; }
    bool headWhole() const { return step > Step::Head; }
    // Once the head is whole: whether a body follows, framed by chunks or by a length,
    // and whether its sender waits for "100 Continue" before it sends it.
    bool hasBody() const { return chunkedBody || length > 0; }
    bool chunked() const { return chunkedBody; }
    std::uint64_t contentLength() const { return length; }
    bool expectsContinue() const { return continueExpected; }
    // It asks to change protocols (a WebSocket handshake): once answered, the connection
    // carries something other than requests.
    bool upgrades() const { return upgrade; }
    // What was taken after the head (chunk framing included).
    std::uint64_t bodyTaken() const { return afterHead; }

private:
    enum class Step { Head, Length, ChunkLine, ChunkData, ChunkDataEnd, Trailers, Done };

    std::size_t takeHead(std::string_view bytes);
    std::size_t takeChunks(std::string_view bytes);
    // One byte of a head, chunk or trailer line: CRLF ends the line, and a CR or LF alone
    // breaks the request.
    enum class LineByte { Taken, LineEnd, Broken };
    LineByte lineByte(char c);
    // A line of the head or the trailers has ended (without its CRLF).
    void headLine(std::string_view line);
    void field(std::string_view line, bool trailer);
    void headEnded();
    void chunkLine(std::string_view line);
    void malformed(int status = 400);
    void whole();

    State current = State::NeedMore;
    int refusal = 0;
    Step step = Step::Head;
    // The line under way, and whether its CR has come.
    std::string line;
    bool cr = false;
    std::size_t headBytes = 0;
    bool requestLineSeen = false;
    int lengths = 0, hosts = 0, codings = 0;
    bool unknownCoding = false;
    bool http10 = false;
    bool chunkedBody = false;
    bool continueExpected = false;
    bool upgrade = false;
    std::uint64_t length = 0;
    std::uint64_t left = 0;
    std::uint64_t afterHead = 0;
    std::size_t trailerBytes = 0;
};

// The interim answer that asks a client for the body it announced.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// A whole answer with `status`, its standard reason and no body, that ends the connection.
std::string closingAnswer(int status);
