#pragma once

#include "midi/ports/MidiPortLayer.h"

#include <memory>
#include <string>

// The port layer over RtMidi: the ALSA sequencer when /dev/snd/seq exists,
// JACK otherwise. The service's own ports are hidden and names are stable.
// RtMidi lists the JACK ports; the ports it opens there are JackMidiPorts.
class RtMidiPortLayer : public MidiPortLayer {
public:
    // The client name of every RtMidi object the service makes; ports of
    // clients whose name starts with it are the service's own.
    static constexpr const char* kClientName = "QuorMidiSvc";

    enum class Api { automatic, alsa, jack };

    // automatic: the ALSA sequencer when /dev/snd/seq exists, JACK otherwise.
    explicit RtMidiPortLayer(Api api = Api::automatic);
    ~RtMidiPortLayer() override;
    RtMidiPortLayer(const RtMidiPortLayer&) = delete;
    RtMidiPortLayer& operator=(const RtMidiPortLayer&) = delete;

    std::vector<std::string> inputNames() override;
    std::vector<std::string> outputNames() override;
    Opened<MidiInputPort> openInput(unsigned index, const std::string& localName, InputHandler handler) override;
    Opened<MidiOutputPort> openOutput(unsigned index, const std::string& localName) override;
    // JACK: counted from the first port this layer opened on; ALSA: always 0.
    std::uint64_t departures() override;

    // A raw platform name as the service shows it: JACK "client:port" gives
    // the port's own name, ALSA's trailing " client:port" numbers are cut.
    static std::string stableName(const std::string& rawName, bool jack);
    static bool isOwnPort(const std::string& rawName);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
