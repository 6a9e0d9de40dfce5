#include "midi/ports/JackMidiPorts.h"

#include "midi/ports/JackClientGate.h"
#include "midi/ports/JackCycleSignal.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <semaphore.h>
#include <stdexcept>
#include <thread>

namespace {

// Room for a few thousand short messages between two cycles.
constexpr std::size_t kRingBytes = 1 << 16;
// An input keeps what many full periods carry, so a busy machine that holds up its
// delivery thread for a while loses nothing here.
constexpr std::size_t kInputRingBytes = 1 << 20;

using Size = std::uint32_t;

using Signal = JackCycleSignal;

// A client with one MIDI port, registered while the client is still inactive.
struct Client {
    jack_client_t* handle = nullptr;
    jack_port_t* port = nullptr;
    Signal cycled;                  // posted after each cycle while someone waits for one
    std::atomic<bool> waiting{false};

    Client(const std::string& clientName, const std::string& portName, unsigned long flags) {
        jack_status_t status{};
        JackClientGate::beforeOpen();
        handle = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
        if (!handle) throw std::runtime_error("JACK server not running (status " + std::to_string(status) + ")");
        port = jack_port_register(handle, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        if (!port) {
            jack_client_close(handle);
            throw std::runtime_error("JACK could not make the port \"" + portName + "\"");
        }
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void activate(JackProcessCallback process, void* arg) {
        jack_set_process_callback(handle, process, arg);
        if (jack_activate(handle) != 0) throw std::runtime_error("JACK could not activate the client");
    }
    // Deactivates and closes: the port goes with the client, its cycle thread has ended.
    void close() {
        if (!handle) return;
        jack_client_close(handle);
        handle = nullptr;
        port = nullptr;
    }
    // The MIDI ports with the given flag, other clients' and ours alike.
    std::vector<std::string> ports(unsigned long flags) const {
        std::vector<std::string> names;
        if (!handle) return names;
        const char** list = jack_get_ports(handle, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
        if (!list) return names;
        for (const char** p = list; *p; ++p) names.emplace_back(*p);
        jack_free(list);
        return names;
    }
    // Connects and waits until the connection is in the graph the JACK cycle runs:
    // jack_connect returns before that, and what is sent meanwhile is lost.
    std::string connect(const std::string& source, const std::string& destination, const std::string& other) {
        if (!handle) return "port closed";
        const int rc = jack_connect(handle, source.c_str(), destination.c_str());
        if (rc != 0 && rc != EEXIST)
            return "JACK could not connect " + source + " to " + destination + " (" + std::to_string(rc) + ")";
        afterCycles([&] { return jack_port_connected_to(port, other.c_str()) != 0; }, 5);
        return {};
    }
    // Checks `done` after each cycle until it holds or the seconds have passed.
    template <class Done>
    void afterCycles(Done done, int seconds) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += seconds;
        waiting.store(true, std::memory_order_release);
        while (!done() && cycled.waitUntil(deadline)) {
        }
        waiting.store(false, std::memory_order_release);
    }
    // Called at the end of the client's every cycle.
    void cycleDone() {
        if (waiting.load(std::memory_order_acquire)) cycled.post();
    }
};

struct Ring {
    jack_ringbuffer_t* ring;
    explicit Ring(std::size_t bytes = kRingBytes) : ring(jack_ringbuffer_create(bytes)) {
        if (!ring) throw std::runtime_error("no memory for a MIDI ring");
    }
    ~Ring() { jack_ringbuffer_free(ring); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // One message: its size, then its bytes; false when it does not fit.
    bool write(const unsigned char* bytes, Size size) {
        if (jack_ringbuffer_write_space(ring) < sizeof size + size) return false;
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&size), sizeof size);
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes), size);
        return true;
    }
    // The size of the next whole message, or nothing while none is complete.
    bool next(Size& size) const {
        return jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
               jack_ringbuffer_read_space(ring) >= sizeof size + size;
    }
    void read(unsigned char* into, Size size) {
        jack_ringbuffer_read_advance(ring, sizeof size);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(into), size);
    }
    void skip(Size size) { jack_ringbuffer_read_advance(ring, sizeof size + size); }
    bool empty() const { return jack_ringbuffer_read_space(ring) == 0; }
};

}  // namespace

// --- input ----------------------------------------------------------------------

struct JackMidiInput::Impl {
    Impl(const std::string& clientName, const std::string& portName, MidiPortLayer::InputHandler handler)
        : gate(std::move(handler)), client(clientName, portName, JackPortIsInput) {
        delivery = std::thread([this] { deliverLoop(); });
        try {
            client.activate(&Impl::process, this);
        } catch (...) {
            stopDelivery();
            throw;
        }
    }
    ~Impl() { shutdown(); }

    // The JACK cycle: copies, never blocks, never allocates.
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        void* buffer = jack_port_get_buffer(self->client.port, frames);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        bool wrote = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
            // A full ring loses the newest input, as a full device buffer would.
            wrote = self->ring.write(event.buffer, static_cast<Size>(event.size)) || wrote;
        }
        if (wrote) self->wake.post();
        self->client.cycleDone();
        return 0;
    }

    void deliverLoop() {
        MidiBytes event;
        for (;;) {
            wake.wait();
            if (stopping) return;
            Size size;
            while (ring.next(size)) {
                event.resize(size);
                ring.read(event.data(), size);
                gate.deliver(event);
            }
        }
    }

    void stopDelivery() {
        if (!delivery.joinable()) return;
        stopping = true;
        wake.post();
        // A handler that closes its own input returns to the loop, which then ends.
        if (delivery.get_id() == std::this_thread::get_id()) return;
        delivery.join();
    }

    void shutdown() {
        gate.close();
        client.close();
        stopDelivery();
    }

    MidiInputGate gate;
    Ring ring{kInputRingBytes};
    Signal wake;
    std::atomic<bool> stopping{false};
    Client client;
    std::thread delivery;
};

JackMidiInput::JackMidiInput(const std::string& clientName, const std::string& portName,
                             MidiPortLayer::InputHandler handler)
    : impl(std::make_unique<Impl>(clientName, portName, std::move(handler))) {}

JackMidiInput::~JackMidiInput() = default;

std::vector<std::string> JackMidiInput::sources() const { return impl->client.ports(JackPortIsOutput); }

std::string JackMidiInput::connectFrom(const std::string& source) {
    if (!impl->client.port) return "port closed";
    return impl->client.connect(source, jack_port_name(impl->client.port), source);
}

void JackMidiInput::close() { impl->shutdown(); }

// --- output ---------------------------------------------------------------------

struct JackMidiOutput::Impl {
    Impl(const std::string& clientName, const std::string& portName)
        : client(clientName, portName, JackPortIsOutput) {
        client.activate(&Impl::process, this);
    }

    // The JACK cycle: what fits goes out now, the rest waits for the next cycle.
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        void* buffer = jack_port_get_buffer(self->client.port, frames);
        jack_midi_clear_buffer(buffer);
        bool first = true;
        Size size;
        while (self->ring.next(size)) {
            jack_midi_data_t* at = jack_midi_event_reserve(buffer, 0, size);
            if (!at) {
                if (!first) break;  // the rest goes out next cycle
                self->ring.skip(size);  // larger than a whole cycle's buffer: it never could
                continue;
            }
            self->ring.read(at, size);
            first = false;
        }
        self->client.cycleDone();
        return 0;
    }

    void close() {
        if (!client.handle) return;
        // Let what was sent go out: a few cycles, a second at the most.
        client.afterCycles([this] { return ring.empty(); }, 1);
        client.close();
    }

    Ring ring;
    Client client;
};

JackMidiOutput::JackMidiOutput(const std::string& clientName, const std::string& portName)
    : impl(std::make_unique<Impl>(clientName, portName)) {}

JackMidiOutput::~JackMidiOutput() { impl->close(); }

std::vector<std::string> JackMidiOutput::destinations() const { return impl->client.ports(JackPortIsInput); }

std::string JackMidiOutput::connectTo(const std::string& destination) {
    if (!impl->client.port) return "port closed";
    return impl->client.connect(jack_port_name(impl->client.port), destination, destination);
}

std::string JackMidiOutput::send(const MidiBytes& message) {
    if (!impl->client.handle) return "port closed";
    if (message.empty()) return {};
    if (!impl->ring.write(message.data(), static_cast<Size>(message.size()))) return "JACK output buffer full";
    return {};
}

void JackMidiOutput::close() { impl->close(); }
