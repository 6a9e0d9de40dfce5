#pragma once

#include "core/Endpoint.h"

#include <cstdint>
#include <set>
#include <utility>
#include <string>
#include <vector>

// What the router needs of an RTP-MIDI endpoint: it owns the 25 virtual ports
// from its virtBase, sends to one of them, lists its peers and can re-establish
// a peer's session under another name.
class MidiSendTarget {
public:
    static constexpr int kVirtualPorts = 25;

    // One peer: live or held for reconnection.
    struct PeerInfo {
        int virtPort = 0;
        std::string name;  // distinct among the peers: what routes and surfaces name
        std::string address;
        PeerState status = PeerState::Connected;
        int64_t connectedAtMs = 0;
        uint64_t dropped = 0;  // messages that could not be sent to it
        std::string sessionName{};  // the name the peer itself gave; may be empty or shared
        // What its packets showed: lost and not restored, SysEx dropped for a part
        // lost, packets that reused a sequence number.
        uint64_t lost = 0;
        uint64_t sysexDropped = 0;
        uint64_t reusedNumbers = 0;
        uint64_t unreadable = 0;  // packets whose commands could not be read to the end
    };

    virtual ~MidiSendTarget() = default;
    virtual int virtBase() const = 0;
    // May throw; the router logs it.
    virtual void sendMidi(int port, const std::vector<unsigned char>& bytes) = 0;
    // A target without peers lists none and has no session to re-establish.
    virtual std::vector<PeerInfo> peers() const { return {}; }
    virtual void closeAndReopenAs(int, const std::string&) {}
    // The session names the named routes give now, each with the name of the peer it
    // goes to: any other a route once gave is taken back.
    virtual void retainRouteNames(const std::set<std::pair<std::string, std::string>>&) {}

    bool ownsPort(int port) const { return port >= virtBase() && port < virtBase() + kVirtualPorts; }
};
