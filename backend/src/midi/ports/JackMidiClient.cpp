#include "midi/ports/JackMidiClient.h"

#include "midi/ports/JackCycleSignal.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace {

// What one output may hold between periods: many full surface pictures.
constexpr std::size_t kRingBytes = 65536;
// How long opening waits for its connection to reach the graph.
constexpr int kConnectSeconds = 5;
// How long closing an output waits for what it still holds to go out.
constexpr int kDrainSeconds = 1;

}  // namespace

struct JackMidiClient::Signal : JackCycleSignal {};

struct JackMidiClient::Port {
    jack_port_t* handle = nullptr;
    bool input = false;
    std::string name;
    std::shared_ptr<MidiInputGate> gate;  // inputs
    jack_ringbuffer_t* ring = nullptr;    // outputs: a length, then the bytes, per message
    std::atomic<bool> closed{false};
    // Inputs, the cycle's own: a SysEx message still waiting for its end.
    MidiBytes sysex;
    bool sysexOpen = false;
    bool dropping = false;

    ~Port() {
        if (ring) jack_ringbuffer_free(ring);
    }
};

class JackMidiClient::Input : public MidiInputPort {
public:
    Input(std::shared_ptr<JackMidiClient> owner, std::shared_ptr<Port> port)
        : owner(std::move(owner)), port(std::move(port)) {}
    ~Input() override { close(); }

    void close() override {
        if (port->closed.exchange(true)) return;
        port->gate->close();
        owner->parkPort(port);
    }

private:
    std::shared_ptr<JackMidiClient> owner;
    std::shared_ptr<Port> port;
};

class JackMidiClient::Output : public MidiOutputPort {
public:
    Output(std::shared_ptr<JackMidiClient> owner, std::shared_ptr<Port> port)
        : owner(std::move(owner)), port(std::move(port)) {}
    ~Output() override { close(); }

    std::string send(const MidiBytes& message) override {
        if (owner->lost()) return "JACK server gone";
        if (port->closed) return "port closed";
        if (message.empty()) return {};
        const auto size = static_cast<std::uint32_t>(message.size());
        if (jack_ringbuffer_write_space(port->ring) < sizeof size + size) return "JACK output full: message lost";
        jack_ringbuffer_write(port->ring, reinterpret_cast<const char*>(&size), sizeof size);
        jack_ringbuffer_write(port->ring, reinterpret_cast<const char*>(message.data()), size);
        return {};
    }

    void close() override {
        if (port->closed) return;
        // What was sent last (a surface's idle picture) still goes out.
        if (!owner->lost() && !owner->onCycle())
            owner->afterCycles([this] { return jack_ringbuffer_read_space(port->ring) == 0; }, kDrainSeconds);
        if (port->closed.exchange(true)) return;
        owner->parkPort(port);
    }

private:
    std::shared_ptr<JackMidiClient> owner;
    std::shared_ptr<Port> port;
};

std::shared_ptr<JackMidiClient> JackMidiClient::open(const std::string& name, std::string& why) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client) {
        why = "JACK server not running";
        return nullptr;
    }
    std::shared_ptr<JackMidiClient> self(new JackMidiClient(client, std::make_unique<Signal>()));
    jack_set_process_callback(client, &JackMidiClient::onProcess, self.get());
    jack_on_shutdown(client, &JackMidiClient::onShutdown, self.get());
    return self;
}

JackMidiClient::JackMidiClient(jack_client_t* client, std::unique_ptr<Signal> cycled)
    : client(client), cycled(std::move(cycled)) {}

JackMidiClient::~JackMidiClient() {
    // Every port holds its client: none is open any more. The ports go with the client.
    jack_client_close(client);
}

void JackMidiClient::onShutdown(void* self) { static_cast<JackMidiClient*>(self)->gone = true; }

template <class Done>
bool JackMidiClient::afterCycles(Done done, int seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    ++waiters;
    bool held;
    while (!(held = done()) && !gone && cycled->waitUntil(deadline)) {
    }
    --waiters;
    return held;
}

MidiPortLayer::Opened<MidiInputPort> JackMidiClient::openInput(const std::string& peer, const std::string& localName,
                                                               MidiPortLayer::InputHandler handler) {
    std::string error;
    auto port = addPort(peer, localName, true, std::make_shared<MidiInputGate>(std::move(handler)), error);
    if (!port) return {nullptr, error};
    return {std::make_unique<Input>(shared_from_this(), std::move(port)), {}};
}

MidiPortLayer::Opened<MidiOutputPort> JackMidiClient::openOutput(const std::string& peer, const std::string& localName) {
    std::string error;
    auto port = addPort(peer, localName, false, nullptr, error);
    if (!port) return {nullptr, error};
    return {std::make_unique<Output>(shared_from_this(), std::move(port)), {}};
}

std::shared_ptr<JackMidiClient::Port> JackMidiClient::addPort(const std::string& peer, const std::string& localName,
                                                              bool input, std::shared_ptr<MidiInputGate> gate,
                                                              std::string& error) {
    if (gone) {
        error = "JACK server gone";
        return nullptr;
    }
    // A handler on the cycle may open a port, but never waits for another opener.
    std::unique_lock<std::mutex> ops(opsMutex, std::defer_lock);
    const bool cycle = onCycle();
    if (!cycle) {
        ops.lock();
    } else if (!ops.try_lock()) {
        error = "JACK client busy";
        return nullptr;
    }
    auto port = std::make_shared<Port>();
    port->input = input;
    port->gate = std::move(gate);
    if (!input && !(port->ring = jack_ringbuffer_create(kRingBytes))) {
        error = "no memory for a JACK output";
        return nullptr;
    }
    const std::string base = localName.empty() ? (input ? "in" : "out") : localName;
    std::shared_ptr<Port> reused;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A parked port of this direction, the one of this very name first.
        for (auto it = parked.begin(); it != parked.end(); ++it)
            if ((*it)->input == input && (!reused || (*it)->name == base)) reused = *it;
        if (reused) {
            std::erase(parked, reused);
            names.erase(reused->name);
        }
        // Port names are unique within a client; several may open the same device.
        port->name = base;
        for (int n = 2; names.count(port->name); ++n) port->name = base + " " + std::to_string(n);
        names.insert(port->name);
    }
    auto park = [&](const std::string& why) {
        error = why;
        if (port->handle) {
            jack_port_disconnect(client, port->handle);
            std::lock_guard<std::mutex> lock(mutex);
            std::erase(ports, port);
            parked.push_back(port);
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            names.erase(port->name);
        }
        return nullptr;
    };
    if (reused) {
        port->handle = reused->handle;
        // A port parked on the cycle may still be joined to its old peer.
        jack_port_disconnect(client, port->handle);
        if (reused->name != port->name && jack_port_rename(client, port->handle, port->name.c_str()) != 0) {
            // It keeps its old name, which is just as unique.
            std::lock_guard<std::mutex> lock(mutex);
            names.erase(port->name);
            port->name = reused->name;
        }
    } else {
        port->handle = jack_port_register(client, port->name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                          input ? JackPortIsInput : JackPortIsOutput, 0);
        if (!port->handle) return park("JACK port \"" + port->name + "\" could not be made");
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(port->name);
        ports.push_back(port);
    }
    if (!active) {
        if (jack_activate(client) != 0) return park("JACK client could not be activated");
        active = true;
    }
    const std::string own = jack_port_name(port->handle);
    const std::string& from = input ? peer : own;
    const std::string& to = input ? own : peer;
    if (const int rc = jack_connect(client, from.c_str(), to.c_str()); rc != 0 && rc != EEXIST)
        return park("cannot connect " + from + " to " + to);
    // Usable once the cycle runs the connection; a handler on the cycle cannot wait for it.
    if (!cycle && !afterCycles([&] { return jack_port_connected_to(port->handle, peer.c_str()) != 0; },
                               kConnectSeconds))
        return park("the connection of " + from + " to " + to + " did not reach the JACK graph");
    return port;
}

void JackMidiClient::parkPort(const std::shared_ptr<Port>& port) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(ports, port);
        parked.push_back(port);
    }
    // On the cycle the server cannot be asked; the next opener or closer tidies up.
    if (onCycle() || gone) return;
    std::lock_guard<std::mutex> ops(opsMutex);
    bool none;
    {
        std::lock_guard<std::mutex> lock(mutex);
        none = ports.empty();
    }
    // Leaving the cycles disconnects every port; else this one goes on its own.
    if (none && active) {
        jack_deactivate(client);
        active = false;
        // The next activation runs the cycle on a new thread; an old id may come back on another.
        processThread.store(std::thread::id{}, std::memory_order_relaxed);
    } else {
        jack_port_disconnect(client, port->handle);
    }
}

int JackMidiClient::onProcess(unsigned frames, void* self) { return static_cast<JackMidiClient*>(self)->process(frames); }

void JackMidiClient::deliver(Port& port, const unsigned char* bytes, std::size_t size) {
    if (port.sysexOpen) {
        // One too long to be real is dropped up to its end rather than kept growing.
        port.dropping = port.dropping || port.sysex.size() + size > kMaxSysEx;
        if (!port.dropping) port.sysex.insert(port.sysex.end(), bytes, bytes + size);
        if (bytes[size - 1] != 0xF7) return;
        if (!port.dropping) deliveries.push_back({nullptr, std::move(port.sysex)});
        port.sysex.clear();
        port.sysexOpen = port.dropping = false;
    } else if (bytes[0] == 0xF0 && bytes[size - 1] != 0xF7) {
        port.sysex.assign(bytes, bytes + size);
        port.sysexOpen = true;
        return;
    } else {
        deliveries.push_back({nullptr, MidiBytes(bytes, bytes + size)});
    }
}

int JackMidiClient::process(unsigned frames) {
    processThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& port : ports) {
            if (!port->input) continue;
            void* buffer = jack_port_get_buffer(port->handle, frames);
            const std::uint32_t count = jack_midi_get_event_count(buffer);
            for (std::uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
                const auto before = deliveries.size();
                deliver(*port, event.buffer, event.size);
                if (deliveries.size() > before) deliveries.back().port = port;
            }
        }
    }
    // Without the lock: a handler may send, open or close ports.
    for (auto& delivery : deliveries) delivery.port->gate->deliver(delivery.bytes);
    deliveries.clear();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& port : ports) {
            if (port->input) continue;
            void* buffer = jack_port_get_buffer(port->handle, frames);
            jack_midi_clear_buffer(buffer);
            bool first = true;
            std::uint32_t size = 0;
            while (jack_ringbuffer_peek(port->ring, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
                   jack_ringbuffer_read_space(port->ring) >= sizeof size + size) {
                jack_midi_data_t* data = jack_midi_event_reserve(buffer, 0, size);
                if (!data) {
                    if (!first) break;  // a full period buffer: the rest goes out in the next period
                    jack_ringbuffer_read_advance(port->ring, sizeof size + size);  // larger than any period holds
                    continue;
                }
                jack_ringbuffer_read_advance(port->ring, sizeof size);
                jack_ringbuffer_read(port->ring, reinterpret_cast<char*>(data), size);
                first = false;
            }
        }
        // A parked output may still be connected until its closer gets to it: it repeats nothing.
        for (const auto& port : parked)
            if (!port->input) jack_midi_clear_buffer(jack_port_get_buffer(port->handle, frames));
    }
    for (int n = waiters.load(std::memory_order_relaxed); n > 0; --n) cycled->post();
    return 0;
}
