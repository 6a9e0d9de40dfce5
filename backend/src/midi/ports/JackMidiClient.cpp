#include "midi/ports/JackMidiClient.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace {

// What one output may hold between periods: many full surface pictures.
constexpr std::size_t kRingBytes = 65536;
// How long closing an output waits for what it still holds to go out.
constexpr auto kDrainWait = std::chrono::milliseconds(200);

}  // namespace

struct JackMidiClient::Port {
    jack_port_t* port = nullptr;
    bool input = false;
    std::string name;
    std::shared_ptr<MidiInputGate> gate;  // inputs
    jack_ringbuffer_t* ring = nullptr;    // outputs: a length, then the bytes, per message
    std::atomic<bool> closed{false};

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
        owner->removePort(port);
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
        const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
        while (!owner->lost() && jack_ringbuffer_read_space(port->ring) > 0 &&
               !owner->onCycle() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (port->closed.exchange(true)) return;
        owner->removePort(port);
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
    std::shared_ptr<JackMidiClient> self(new JackMidiClient(client));
    jack_set_process_callback(client, &JackMidiClient::onProcess, self.get());
    jack_on_shutdown(client, &JackMidiClient::onShutdown, self.get());
    return self;
}

JackMidiClient::JackMidiClient(jack_client_t* client) : client(client) {}

JackMidiClient::~JackMidiClient() {
    // Every port holds its client: none is open any more. Closing also leaves the cycles.
    jack_client_close(client);
}

void JackMidiClient::onShutdown(void* self) { static_cast<JackMidiClient*>(self)->gone = true; }

std::vector<std::string> JackMidiClient::portNames(bool senders) {
    std::vector<std::string> names;
    if (gone) return names;
    const char** found =
        jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, senders ? JackPortIsOutput : JackPortIsInput);
    for (const char** port = found; port && *port; ++port) names.emplace_back(*port);
    if (found) jack_free(found);
    // Asked every few seconds: the moment to let go of what a handler closed on the cycle.
    if (!onCycle()) {
        std::unique_lock<std::mutex> ops(opsMutex, std::try_to_lock);
        if (ops.owns_lock()) tidy();
    }
    return names;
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
    if (!onCycle()) {
        ops.lock();
        tidy();
    } else if (!ops.try_lock()) {
        error = "JACK client busy";
        return nullptr;
    }
    auto port = std::make_shared<Port>();
    port->input = input;
    port->gate = std::move(gate);
    {
        // Port names are unique within a client; several may open the same device.
        std::lock_guard<std::mutex> lock(mutex);
        const std::string base = localName.empty() ? (input ? "in" : "out") : localName;
        port->name = base;
        for (int n = 2; names.count(port->name); ++n) port->name = base + " " + std::to_string(n);
        names.insert(port->name);
    }
    auto fail = [&](const std::string& why) {
        error = why;
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::erase(ports, port);
            names.erase(port->name);
        }
        if (port->port) jack_port_unregister(client, port->port);
        return nullptr;
    };
    port->port = jack_port_register(client, port->name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                    input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!port->port) return fail("JACK port \"" + port->name + "\" could not be made");
    if (!input && !(port->ring = jack_ringbuffer_create(kRingBytes))) return fail("no memory for a JACK output");
    {
        std::lock_guard<std::mutex> lock(mutex);
        ports.push_back(port);
    }
    if (!active) {
        if (jack_activate(client) != 0) return fail("JACK client could not be activated");
        active = true;
    }
    const std::string own = jack_port_name(port->port);
    const std::string& from = input ? peer : own;
    const std::string& to = input ? own : peer;
    if (jack_connect(client, from.c_str(), to.c_str()) != 0) return fail("cannot connect " + from + " to " + to);
    return port;
}

void JackMidiClient::removePort(const std::shared_ptr<Port>& port) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(ports, port);
        retired.push_back(port);
    }
    if (onCycle()) return;
    std::lock_guard<std::mutex> ops(opsMutex);
    tidy();
}

void JackMidiClient::tidy() {
    std::vector<std::shared_ptr<Port>> done;
    bool none;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done.swap(retired);
        for (const auto& port : done) names.erase(port->name);
        none = ports.empty();
    }
    if (gone) return;
    for (const auto& port : done) jack_port_unregister(client, port->port);
    // With no port open no input is left to deliver on the cycle, which may end.
    if (none && active) {
        jack_deactivate(client);
        active = false;
        // The next activation runs the cycle on a new thread; an old id may come back on another.
        processThread.store(std::thread::id{}, std::memory_order_relaxed);
    }
}

int JackMidiClient::onProcess(unsigned frames, void* self) { return static_cast<JackMidiClient*>(self)->process(frames); }

int JackMidiClient::process(unsigned frames) {
    processThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& port : ports) {
            if (!port->input) continue;
            void* buffer = jack_port_get_buffer(port->port, frames);
            const std::uint32_t count = jack_midi_get_event_count(buffer);
            for (std::uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) == 0 && event.size > 0)
                    deliveries.push_back({port, MidiBytes(event.buffer, event.buffer + event.size)});
            }
        }
    }
    // Without the lock: a handler may send, open or close ports.
    for (auto& delivery : deliveries) delivery.port->gate->deliver(delivery.bytes);
    deliveries.clear();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& port : ports) {
        if (port->input) continue;
        void* buffer = jack_port_get_buffer(port->port, frames);
        jack_midi_clear_buffer(buffer);
        std::uint32_t size = 0;
        while (jack_ringbuffer_peek(port->ring, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
               jack_ringbuffer_read_space(port->ring) >= sizeof size + size) {
            jack_midi_data_t* data = jack_midi_event_reserve(buffer, 0, size);
            // A full period buffer: the rest goes out in the next period.
            if (!data) break;
            jack_ringbuffer_read_advance(port->ring, sizeof size);
            jack_ringbuffer_read(port->ring, reinterpret_cast<char*>(data), size);
        }
    }
    return 0;
}
