/*
 * Test doubles and helpers for the RTP-MIDI tests. The hex helpers turn readable strings into
 * packet bytes and back, so expected packets can be written and compared as text. MidiRecorder
 * turns every MIDI callback into one text line. FakeSocket replaces UDP: tests queue datagrams in
 * inbox and read replies from sent. FakePlatform supplies time that moves only on advance() and
 * random numbers that follow a fixed sequence, so runs repeat exactly.
 */
#pragma once

#include "rtp/JournalReceiver.h"
#include "rtp/MidiCallbacks.h"
#include "rtp/UdpSocket.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace rtptest {

using Bytes = std::vector<uint8_t>;

// "80 61 00 01" -> bytes; spaces are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Reads two hex digits at a time; an odd trailing digit is dropped because the loop needs a
    // full pair.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const uint8_t* data, size_t size) {
    std::string out;
    // Four bytes hold " XX" plus the terminator; only the first byte has no leading space, so
    // {0x80, 0x61} gives "80 61", the same form hex() reads.
    char buf[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        out += buf;
    }
    return out;
}

inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline rtpmidi::IpAddress ipv4(const char* dotted) {
    in_addr a{};
    // s_addr stays in network byte order, so the result can be compared with what the session
    // reads from a socket.
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Every MIDI callback appends one readable line.
struct MidiRecorder {
    std::vector<std::string> events;

    // Each format uses at most three integers, and snprintf ignores the ones it does not use; a
    // line longer than 63 characters is cut off.
    void add(const char* fmt, int a = 0, int b = 0, int c = 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, fmt, a, b, c);
        events.emplace_back(buf);
    }

    void install(rtpmidi::MidiCallbacks& cb) {
        // Each lambda captures this, so the recorder must outlive any callbacks installed from it.
        cb.noteOn = [this](uint8_t ch, uint8_t n, uint8_t v) { add("on %d %d %d", ch, n, v); };
        cb.noteOff = [this](uint8_t ch, uint8_t n, uint8_t v) { add("off %d %d %d", ch, n, v); };
        cb.polyPressure = [this](uint8_t ch, uint8_t n, uint8_t v) { add("poly %d %d %d", ch, n, v); };
        cb.controlChange = [this](uint8_t ch, uint8_t n, uint8_t v) { add("cc %d %d %d", ch, n, v); };
        cb.programChange = [this](uint8_t ch, uint8_t p) { add("pc %d %d", ch, p); };
        cb.channelPressure = [this](uint8_t ch, uint8_t p) { add("at %d %d", ch, p); };
        cb.pitchBend = [this](uint8_t ch, int16_t v) { add("pb %d %d", ch, v); };
        // System exclusive goes around add() because its hex text can exceed add()'s 64-byte
        // buffer.
        cb.systemExclusive = [this](const uint8_t* d, size_t n) { events.push_back("sysex " + toHex(d, n)); };
        cb.clock = [this] { add("clock"); };
        cb.start = [this] { add("start"); };
        cb.continuePlayback = [this] { add("continue"); };
        cb.stop = [this] { add("stop"); };
        cb.activeSensing = [this] { add("sensing"); };
        cb.systemReset = [this] { add("reset"); };
        cb.tuneRequest = [this] { add("tune"); };
        cb.timeCodeQuarterFrame = [this](uint8_t d) { add("mtc %d", d); };
        cb.songPosition = [this](uint16_t p) { add("spp %d", p); };
        cb.songSelect = [this](uint8_t s) { add("song %d", s); };
    }

    // Events replayed from a recovery journal land in the same event list as live MIDI.
    rtpmidi::journal::JournalCallbacks journalCallbacks() {
        rtpmidi::MidiCallbacks cb;
        install(cb);
        return rtpmidi::journal::journalCallbacksFrom(cb);
    }

    std::vector<std::string> take() {
        auto out = std::move(events);
        // A moved-from vector has no guaranteed contents, so clear() makes sure later events start
        // from empty.
        events.clear();
        return out;
    }
};

struct Datagram {
    rtpmidi::IpAddress ip = 0;
    uint16_t port = 0;
    Bytes bytes;
};

// Stands in for the UDP socket: tests queue datagrams and read what was sent.
class FakeSocket {
public:
    bool failBegin = false;
    // A datagram it returns true for is not sent, as a full send queue refuses it.
    std::function<bool(const Bytes&)> refuse;
    std::deque<Datagram> inbox;
    std::vector<Datagram> sent;

    bool begin(uint16_t port) {
        // Calling close() first means a second begin() also drops the last received datagram; a
        // failed begin leaves the socket closed.
        close();
        if (failBegin) return false;
        open_ = true;
        port_ = port;
        return true;
    }
    void close() {
        open_ = false;
        current_ = {};
    }
    bool isOpen() const { return open_; }
    uint16_t boundPort() const { return port_; }

    long receive() {
        // Returns -1 when closed or when nothing is queued; otherwise it returns the datagram's
        // size, and data() stays valid until the next receive() or close().
        if (!open_ || inbox.empty()) return -1;
        current_ = std::move(inbox.front());
        inbox.pop_front();
        return static_cast<long>(current_.bytes.size());
    }
    const uint8_t* data() const { return current_.bytes.data(); }
    size_t size() const { return current_.bytes.size(); }
    rtpmidi::IpAddress remoteIp() const { return current_.ip; }
    uint16_t remotePort() const { return current_.port; }

    bool send(rtpmidi::IpAddress ip, uint16_t port, const uint8_t* data, size_t size) {
        // Sending while closed or sending an empty datagram fails without asking refuse.
        if (!open_ || size == 0) return false;
        if (refuse && refuse(Bytes(data, data + size))) return false;
        sent.push_back({ip, port, Bytes(data, data + size)});
        return true;
    }

    std::vector<Datagram> takeSent() {
        auto out = std::move(sent);
        sent.clear();
        return out;
    }

private:
    bool open_ = false;
    uint16_t port_ = 0;
    Datagram current_;
};

// Time that moves only when a test says so; random numbers that count up.
struct FakePlatform {
    uint64_t now = 0;       // timer milliseconds
    uint64_t clock = 0;     // session-clock milliseconds
    uint32_t counter = 0x11110000;

    uint64_t millis() const { return now; }
    uint64_t clockMs() const { return clock; }
    // The result lies in [lo, hi); for example random(0, 10) returns 286326784 % 10 = 4 first,
    // then 5, because counter starts at 0x11110000.
    uint32_t random(uint32_t lo, uint32_t hi) { return hi <= lo ? lo : lo + (counter++ % (hi - lo)); }
    void randomSeed(uint32_t) {}
    void advance(uint64_t ms) {
        // The timer and the session clock move together here, but a test can set clock on its own
        // to give them different values.
        now += ms;
        clock += ms;
    }
};

}  // namespace rtptest
