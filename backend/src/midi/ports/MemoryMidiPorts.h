#pragma once

#include "midi/ports/MidiPortLayer.h"

#include <memory>
#include <string>
#include <vector>

// An in-memory MIDI platform for tests: ports come and go (indices shift),
// opens and sends can be made to fail, everything sent is recorded, and input
// can be injected from any thread.
class MemoryMidiPorts : public MidiPortLayer {
public:
    struct Sent {
        std::string output;  // the name of the output port it went to
        MidiBytes bytes;
    };

    MemoryMidiPorts();
    ~MemoryMidiPorts() override;

    // Inserts a port at position `at` (default: the end), shifting later indices.
    void addInput(const std::string& name, int at = -1);
    void addOutput(const std::string& name, int at = -1);
    // Removes the first port of that name; its open handles stop working and
    // report themselves lost, also once a port of that name is added again.
    bool removeInput(const std::string& name);
    bool removeOutput(const std::string& name);
    // Moves the input and the output of that name to position `at` (shifting the
    // others), their open handles still working: a device that keeps its identity
    // when it is plugged back in elsewhere in the order.
    void moveDevice(const std::string& name, int at);
    void setOutputOnline(const std::string& name, bool online);

    // The next `count` operations on the named port fail (count < 0: all of them),
    // reporting `error`, or throwing std::runtime_error(error) when `throws`.
    void failInputOpens(const std::string& name, const std::string& error, int count = -1, bool throws = false);
    void failOutputOpens(const std::string& name, const std::string& error, int count = -1, bool throws = false);
    void failSends(const std::string& name, const std::string& error, int count = -1, bool throws = false);
    void clearFailures();

    // Delivers to every open input on the named port, on the calling thread, as a
    // platform hands on what a device sent; returns how many inputs were open on it.
    int inject(const std::string& inputName, const MidiBytes& message);

    std::vector<Sent> sent() const;
    void clearSent();
    // Off: sends are only counted (for long runs).
    void setRecordSent(bool on);
    std::size_t sentCount() const;
    int openInputs(const std::string& name) const;   // handles open now
    int openOutputs(const std::string& name) const;  // handles open now
    int outputOpens(const std::string& name) const;  // successful opens so far

    std::vector<std::string> inputNames() override;
    std::vector<std::string> outputNames() override;
    std::vector<MidiOutputState> outputStates() override;
    Opened<MidiInputPort> openInput(unsigned index, const std::string& localName, InputHandler handler) override;
    Opened<MidiOutputPort> openOutput(unsigned index, const std::string& localName) override;
    std::uint64_t departures() override;

    struct State;

private:
    std::shared_ptr<State> state;
};
