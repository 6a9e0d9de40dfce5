#pragma once

#include "midi/ports/JackCallback.h"
#include "midi/ports/MidiPortLayer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;
struct _jack_midi_event;
typedef struct _jack_midi_event jack_midi_event_t;

// The service's one client of a JACK server that carries every port the service
// opens. The server then wakes the service once a period for all its ports.
//
// The cycle never waits for anything: it takes no lock, allocates nothing, logs
// nothing. What came in goes through one bounded lock-free queue to the client's
// delivery thread, which hands it to the inputs' handlers as whole messages; what is sent
// waits in each output's own lock-free ring until the next cycle. The cycle reaches
// the ports through a fixed table of slots edited with atomic stores, and a port
// taken out of it is freed only once a cycle has passed since. An input linked to an
// output of this client has the cycle copy there, in the same period, what the
// delivery thread would hand on whole; the handler still gets it, told it went out.
//
// libjack walks a client's list of ports on its notification thread without a
// lock, while removing a port edits that list: a port unregistered from an active
// client can crash the process when the graph changes at that moment. So a closed
// port is only disconnected and its slot kept for the next port opened the same
// way; the ports go with the client, which closes once its last port object is gone.
//
// A port opens once its connection is in the graph the cycle runs (jack_connect
// returns before that, and what is sent meanwhile would be lost). It stays bound to
// its peer by name: when the peer registers again or the connection goes, a thread
// of the client's joins it again at once, and the port says so while it is not joined.
class JackMidiClient : public std::enable_shared_from_this<JackMidiClient> {
public:
    // A client of the default server, or null with the reason.
    static std::shared_ptr<JackMidiClient> open(const std::string& name, std::string& why);
    ~JackMidiClient();
    JackMidiClient(const JackMidiClient&) = delete;
    JackMidiClient& operator=(const JackMidiClient&) = delete;

    // The server went away: this client and its ports are dead; make a new one.
    bool lost() const { return gone; }
    // Lets go of a server that is gone, before any client of its successor opens
    // (libjack frees the clients of a dead server at the next open in the process, and
    // closing one after that breaks the new server's). Waits for the shutdown callback
    // first, a few seconds at most. The ports stay, reporting the server gone.
    void abandon();

    // A port of ours joined to the peer port of that full name ("client:port");
    // null with the error.
    MidiPortLayer::Opened<MidiInputPort> openInput(const std::string& peer, const std::string& localName,
                                                   MidiPortLayer::InputHandler handler);
    MidiPortLayer::Opened<MidiOutputPort> openOutput(const std::string& peer, const std::string& localName);

    // True on the thread of a JACK cycle of any client of this class while it runs.
    static bool onCycle();

    // Longest SysEx message an input joins from its parts; a longer one is dropped.
    static constexpr std::size_t kMaxSysEx = MidiInputGate::kMaxSysEx;
    // What one output may hold between periods: many full surface pictures.
    static constexpr std::size_t kOutputRingBytes = 65536;
    // Ports one client carries, open and parked.
    static constexpr unsigned kMaxSlots = 512;
    // A SysEx sent in parts no longer than this, each an event of its own, so one
    // larger than a period's MIDI buffer still goes out.
    static constexpr std::size_t kSysExPart = 4096;

private:
    struct Port;
    class Input;
    class Output;
    struct Signal;
    struct Inbox;

    // Fixed once the slot is published to the cycle.
    struct Slot {
        jack_port_t* handle = nullptr;
        bool input = false;
    };

    JackMidiClient(jack_client_t* client, std::unique_ptr<Signal> cycled);

    // Makes or reuses a port and joins it; null with the error.
    std::shared_ptr<Port> addPort(const std::string& peer, const std::string& localName, bool input,
                                  std::shared_ptr<MidiInputGate> gate, std::string& error);
    // Takes the port out of the cycle, disconnects it and keeps its slot for reuse.
    void parkPort(const std::shared_ptr<Port>& port);
    void parkLocked(const std::shared_ptr<Port>& port);
    // Frees ports no cycle can still be reading; with opsMutex held.
    void freeRetiredLocked();
    // Waits, off the cycle, until `done` holds after a cycle or the seconds have passed.
    template <class Done>
    bool afterCycles(Done done, int seconds);

    // Points the input's in-cycle copy at the output (null: none). Stopping returns
    // once no cycle can copy any more.
    bool linkCopy(Port& input, Port* output);

    int process(unsigned frames);
    // Copies an input's event to its linked output in this period; the output's serial, or 0 when not its to copy.
    std::uint64_t copyEvent(Port& input, const jack_midi_event_t& event, unsigned count, unsigned frames);
    std::uint64_t copyTo(Port& output, Port& input, const jack_midi_event_t& event, unsigned frames);
    // The open output a copy link points at now, or null.
    Port* linkedOutput(std::uint64_t link, unsigned count);
    // Whether a SysEx the cycle copies to the output in parts is still open on its input.
    bool copyStillOpen(Port& output);
    static int onProcess(unsigned frames, void* self);
    static void onShutdown(void* self);
    // Any port registered or gone, any connection made or broken: the join thread looks.
    static void onGraphChange(void* self);
    // Joins every open port whose connection to its peer went, where the peer is there again.
    void rejoin();

    jack_client_t* client;
    std::unique_ptr<Signal> cycled;  // posted after a cycle for each thread waiting for one
    std::atomic<int> waiters{0};
    std::atomic<bool> gone{false};
    JackShutdownHeard heard;
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<bool> inProcess{false};

    // The cycle's view: slots [0, slotCount) are published, each with the port
    // using it now or null while it is parked.
    std::array<Slot, kMaxSlots> slots{};
    std::array<std::atomic<Port*>, kMaxSlots> live{};
    std::atomic<unsigned> slotCount{0};

    // Opening and closing: the calls that go to the server and everything below.
    // Never taken by the cycle, which the server may wait for.
    std::mutex opsMutex;
    bool active = false;
    bool closed = false;  // the JACK client is closed
    std::vector<std::string> names;                 // of every slot
    std::vector<std::shared_ptr<Port>> users;       // of every slot; null: parked
    struct Retired {
        std::shared_ptr<Port> port;
        std::uint64_t at;  // the cycle count when it left the table
    };
    std::vector<Retired> retired;
    std::uint64_t nextSerial = 1;

    std::shared_ptr<Inbox> inbox;
    std::unique_ptr<Signal> graphChanged;  // posted by the graph callbacks
    std::atomic<bool> stopping{false};
    std::thread joiner;    // joins ports again; starts once everything above is made
    std::thread delivery;  // last: it starts once everything above is made
};
