// Feeds arbitrary datagrams to a session with one connected participant, on
// both sockets, so the control parser, the data-packet parser, the command
// section decoder and the journal reader all see fuzzed input.
// Input: records of [socket and length byte][length bytes...].
#include "rtp/AppleMIDISession.h"

#include <deque>
#include <vector>

using namespace rtpmidi;

namespace {

// One queued datagram and the address and port it came from.
struct Datagram {
    IpAddress ip;
    uint16_t port;
    std::vector<uint8_t> bytes;
};

// Stands in for a socket: receive moves the oldest queued datagram into current_, whose bytes data
// and size expose until the next receive, and returns -1 when nothing is queued. send drops the
// bytes and reports success.
class FuzzSocket {
public:
    std::deque<Datagram> inbox;
    bool begin(uint16_t) { return open_ = true; }
    void close() { open_ = false; }
    bool isOpen() const { return open_; }
    long receive() {
        if (inbox.empty()) return -1;
        current_ = std::move(inbox.front());
        inbox.pop_front();
        return static_cast<long>(current_.bytes.size());
    }
    const uint8_t* data() const { return current_.bytes.data(); }
    size_t size() const { return current_.bytes.size(); }
    IpAddress remoteIp() const { return current_.ip; }
    uint16_t remotePort() const { return current_.port; }
    bool send(IpAddress, uint16_t, const uint8_t*, size_t) { return true; }

private:
    bool open_ = false;
    Datagram current_;
};

struct FuzzPlatform {
    uint64_t now = 0;
    // Each call moves the clock on by 7 ms, so time passes as the session polls; random always
    // gives the lower bound, so runs repeat exactly.
    uint64_t millis() { return now += 7; }
    uint64_t clockMs() const { return now; }
    uint32_t random(uint32_t lo, uint32_t) { return lo; }
    void randomSeed(uint32_t) {}
};

using Session = AppleMIDISession<FuzzSocket, RtpMidiSettings, FuzzPlatform>;

constexpr IpAddress kPeer = 0x0100007F;
constexpr uint16_t kControl = 6000;

std::vector<uint8_t> invitation(uint32_t ssrc) { return ControlPacket::invitation(1, ssrc, "peer"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once and kept for the whole fuzzing run; reported exceptions are ignored so fuzzed
    // input can raise them freely.
    static Session* session = [] {
        auto* s = new Session("fuzz", 5004);
        s->callbacks.exception = [](uint32_t, Exception) {};
        s->begin();
        return s;
    }();
    // A fresh connected participant with SSRC 0x01020304 for every input.
    session->disconnectParticipant(0x01020304);
    // The invitation is queued on both sockets, the data one from the next port, and a single read
    // handles both.
    session->controlSocket().inbox.push_back({kPeer, kControl, invitation(0x01020304)});
    session->dataSocket().inbox.push_back({kPeer, kControl + 1, invitation(0x01020304)});
    session->read();

    size_t pos = 0;
    while (pos < size) {
        uint8_t head = data[pos++];
        // The length is the low seven bits times four, capped at what remains: head 0x83 gives 12
        // bytes to the data socket from port kControl + 1, head 0x03 the same to the control
        // socket.
        size_t length = std::min(size - pos, static_cast<size_t>(head & 0x7F) * 4);
        Datagram d{kPeer, static_cast<uint16_t>(head & 0x80 ? kControl + 1 : kControl),
                   std::vector<uint8_t>(data + pos, data + pos + length)};
        pos += length;
        (head & 0x80 ? session->dataSocket() : session->controlSocket()).inbox.push_back(std::move(d));
        // Each datagram is handled before the next one is queued.
        session->read();
    }
    // A note-on (note 60, velocity 64, channel 1) flushed last drives the send path with whatever
    // state the fuzzed datagrams left.
    uint8_t note[3] = {0x90, 0x3C, 0x40};
    session->flushMidiPacket(note, sizeof note, 0);
    return 0;
}
