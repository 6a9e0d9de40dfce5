#pragma once

#include <vector>

// What the router needs of an RTP-MIDI endpoint: it owns the 25 virtual ports
// from its virtBase and sends to one of them.
class MidiSendTarget {
public:
    static constexpr int kVirtualPorts = 25;

    virtual ~MidiSendTarget() = default;
    virtual int virtBase() const = 0;
    // May throw; the router logs it.
    virtual void sendMidi(int port, const std::vector<unsigned char>& bytes) = 0;

    bool ownsPort(int port) const { return port >= virtBase() && port < virtBase() + kVirtualPorts; }
};
