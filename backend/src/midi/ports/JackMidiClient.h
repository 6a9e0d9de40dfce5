#pragma once

#include "midi/ports/MidiPortLayer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _jack_client jack_client_t;

// The service's one client of a JACK server that carries every port the service
// opens. The server then wakes the service once a period for all its ports. In its
// period a message that came in is handed on, and what was sent, that handed-on
// message included, goes out.
//
// libjack walks a client's list of ports on its notification thread without a
// lock, while removing a port edits that list: a port unregistered from an active
// client can crash the process when the graph changes at that moment. So a closed
// port is only disconnected and kept for the next port opened the same way; the
// ports go with the client, which closes once its last port object is gone.
//
// A port opens once its connection is in the graph the cycle runs (jack_connect
// returns before that, and what is sent meanwhile would be lost).
class JackMidiClient : public std::enable_shared_from_this<JackMidiClient> {
public:
    // A client of the default server, or null with the reason.
    static std::shared_ptr<JackMidiClient> open(const std::string& name, std::string& why);
    ~JackMidiClient();
    JackMidiClient(const JackMidiClient&) = delete;
    JackMidiClient& operator=(const JackMidiClient&) = delete;

    // The server went away: this client and its ports are dead; make a new one.
    bool lost() const { return gone; }

    // A port of ours joined to the peer port of that full name ("client:port");
    // null with the error.
    MidiPortLayer::Opened<MidiInputPort> openInput(const std::string& peer, const std::string& localName,
                                                   MidiPortLayer::InputHandler handler);
    MidiPortLayer::Opened<MidiOutputPort> openOutput(const std::string& peer, const std::string& localName);

    // Longest SysEx message an input joins from its parts; a longer one is dropped.
    static constexpr std::size_t kMaxSysEx = 65536;

private:
    struct Port;
    class Input;
    class Output;
    struct Signal;

    JackMidiClient(jack_client_t* client, std::unique_ptr<Signal> cycled);

    // Makes or reuses a port and joins it; null with the error.
    std::shared_ptr<Port> addPort(const std::string& peer, const std::string& localName, bool input,
                                  std::shared_ptr<MidiInputGate> gate, std::string& error);
    // Takes the port out of the cycle, disconnects it and keeps it for reuse.
    void parkPort(const std::shared_ptr<Port>& port);
    // Waits, off the cycle, until `done` holds after a cycle or the seconds have passed.
    template <class Done>
    bool afterCycles(Done done, int seconds);
    bool onCycle() const { return processThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    int process(unsigned frames);
    void deliver(Port& port, const unsigned char* bytes, std::size_t size);
    static int onProcess(unsigned frames, void* self);
    static void onShutdown(void* self);

    jack_client_t* client;
    std::unique_ptr<Signal> cycled;  // posted after a cycle for each thread waiting for one
    std::atomic<int> waiters{0};
    std::atomic<bool> gone{false};
    std::atomic<std::thread::id> processThread{};

    // Opening and closing: the calls that go to the server. Never taken by the
    // cycle, which the server may wait for.
    std::mutex opsMutex;
    bool active = false;  // guarded by opsMutex

    std::mutex mutex;  // the lists below; held by the cycle only while it reads or fills buffers
    std::vector<std::shared_ptr<Port>> ports;   // in the cycle
    std::vector<std::shared_ptr<Port>> parked;  // disconnected, for reuse
    std::set<std::string> names;                // of both

    // The cycle's own: messages read under the lock, delivered after it.
    struct Delivery {
        std::shared_ptr<Port> port;
        MidiBytes bytes;
    };
    std::vector<Delivery> deliveries;
};
