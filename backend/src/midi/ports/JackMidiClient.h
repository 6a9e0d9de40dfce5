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

// The service's one client of a JACK server: it lists the server's MIDI ports and
// carries every port the service opens on them. The server then wakes the service
// once a period for all its ports, and not at all while none is open (the client
// takes part in the server's cycles only then). In its period a message that came
// in is handed on, and what was sent, that handed-on message included, goes out.
class JackMidiClient : public std::enable_shared_from_this<JackMidiClient> {
public:
    // A client of the default server, or null with the reason.
    static std::shared_ptr<JackMidiClient> open(const std::string& name, std::string& why);
    ~JackMidiClient();
    JackMidiClient(const JackMidiClient&) = delete;
    JackMidiClient& operator=(const JackMidiClient&) = delete;

    // The server went away: this client and its ports are dead; make a new one.
    bool lost() const { return gone; }

    // Full names ("client:port") of the MIDI ports in the server's order: ports that
    // send (to open as inputs) or that receive (outputs).
    std::vector<std::string> portNames(bool senders);

    // A port of ours joined to the peer port of that full name; null with the error.
    MidiPortLayer::Opened<MidiInputPort> openInput(const std::string& peer, const std::string& localName,
                                                   MidiPortLayer::InputHandler handler);
    MidiPortLayer::Opened<MidiOutputPort> openOutput(const std::string& peer, const std::string& localName);

private:
    struct Port;
    class Input;
    class Output;

    explicit JackMidiClient(jack_client_t* client);

    // Registers and joins a port; null with the error.
    std::shared_ptr<Port> addPort(const std::string& peer, const std::string& localName, bool input,
                                  std::shared_ptr<MidiInputGate> gate, std::string& error);
    // Takes the port out of the cycle and unregisters it (later, when asked on the
    // cycle's own thread, which must not wait for the server).
    void removePort(const std::shared_ptr<Port>& port);
    // With opsMutex held, off the cycle: unregisters retired ports, and leaves the
    // server's cycles when no port is open.
    void tidy();
    bool onCycle() const { return processThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    int process(unsigned frames);
    static int onProcess(unsigned frames, void* self);
    static void onShutdown(void* self);

    jack_client_t* client;
    std::atomic<bool> gone{false};
    std::atomic<std::thread::id> processThread{};

    // Opening, closing and tidying: the calls that go to the server. Never taken by
    // the cycle, which the server may wait for.
    std::mutex opsMutex;
    bool active = false;  // guarded by opsMutex

    std::mutex mutex;  // the lists below; held by the cycle only while it reads or fills buffers
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port>> retired;
    std::set<std::string> names;

    // The cycle's own: messages read under the lock, delivered after it.
    struct Delivery {
        std::shared_ptr<Port> port;
        MidiBytes bytes;
    };
    std::vector<Delivery> deliveries;
};
