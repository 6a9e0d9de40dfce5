#pragma once

#include "midi/ports/MidiPortLayer.h"

#include <memory>
#include <string>
#include <vector>

// MIDI ports on a JACK server, each on a JACK client of its own.
//
// libjack walks a client's list of ports on its notification thread without a
// lock, while removing a port edits that list: a port unregistered from an
// active client can crash the process when another client changes the graph at
// that moment (more likely the busier the machine). So a port here is
// registered before its client is activated and only ever goes with its client.

// An input: the JACK cycle copies its events into a lock-free ring, and a thread
// of the input's own hands them to the handler, so a slow handler never holds
// up the JACK graph, as whole messages (MidiInputRule).
class JackMidiInput : public MidiInputPort {
public:
    // Throws std::runtime_error when the client or its port cannot be made.
    JackMidiInput(const std::string& clientName, const std::string& portName, MidiPortLayer::InputHandler handler);
    ~JackMidiInput() override;
    JackMidiInput(const JackMidiInput&) = delete;
    JackMidiInput& operator=(const JackMidiInput&) = delete;

    // The source ports ("client:port") a connection may come from, in the server's order.
    std::vector<std::string> sources() const;
    // The empty text on success, else why the connection failed.
    std::string connectFrom(const std::string& source);
    // Never call it from a thread other than the handler's while the handler
    // waits on that thread; see MidiInputPort.
    void close() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// An output: a message waits in a lock-free ring for the next JACK cycle (and
// the cycles after it, when one cycle's buffer is full). close() lets the ring
// empty first, for a second at the most.
class JackMidiOutput : public MidiOutputPort {
public:
    // Throws std::runtime_error when the client or its port cannot be made.
    JackMidiOutput(const std::string& clientName, const std::string& portName);
    ~JackMidiOutput() override;
    JackMidiOutput(const JackMidiOutput&) = delete;
    JackMidiOutput& operator=(const JackMidiOutput&) = delete;

    // The destination ports ("client:port") a connection may go to, in the server's order.
    std::vector<std::string> destinations() const;
    std::string connectTo(const std::string& destination);
    // The empty text when queued, else why not (the ring is full, the port is closed).
    std::string send(const MidiBytes& message) override;
    void close() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
