#include "midi/ports/JackMidiClient.h"

#include "core/Clock.h"
#include "midi/ports/JackCycleSignal.h"
#include "midi/ports/SysExCopy.h"

#include <Poco/Logger.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// What the cycle may hand to the delivery thread between two of its wake-ups.
constexpr std::size_t kInboxBytes = 1 << 18;
// How long opening waits for its connection to reach the graph.
constexpr int kConnectSeconds = 5;
// How long closing an output waits for what it still holds to go out.
constexpr int kDrainSeconds = 1;

thread_local bool inCycle = false;
// The output the message the delivery thread hands on now was copied to in the cycle (0: none).
thread_local std::uint64_t deliveringCopiedTo = 0;
// Whose: serials count per client.
thread_local const void* deliveringFrom = nullptr;

// An input's in-cycle copy: the output's serial above its slot; 0: none.
constexpr unsigned kSlotBits = 9;
static_assert((1u << kSlotBits) >= JackMidiClient::kMaxSlots);

// One message in the inbox: its port's slot and use, then its bytes.
struct Record {
    std::uint32_t slot;
    std::uint32_t size;
    std::uint64_t serial;
    std::uint64_t copiedTo;  // the serial of the output the cycle copied it to, or 0
};

// Writes into a ring's free space and shows all of it to the reader at once, so a reader
// never sees part of what was written together, whatever stops the writer meanwhile.
class RingWrite {
public:
    explicit RingWrite(jack_ringbuffer_t* ring) : ring(ring) { jack_ringbuffer_get_write_vector(ring, room); }

    // The caller made sure of the room.
    void put(const void* from, std::size_t n) {
        const char* source = static_cast<const char*>(from);
        while (n > 0) {
            const bool second = at >= room[0].len;
            jack_ringbuffer_data_t& part = room[second ? 1 : 0];
            const std::size_t offset = second ? at - room[0].len : at;
            const std::size_t chunk = std::min(n, part.len - offset);
            std::memcpy(part.buf + offset, source, chunk);
            source += chunk;
            n -= chunk;
            at += chunk;
        }
    }
    void commit() { jack_ringbuffer_write_advance(ring, at); }

private:
    jack_ringbuffer_t* ring;
    jack_ringbuffer_data_t room[2];
    std::size_t at = 0;
};

// A head and its bytes with one commit. False: no room.
bool writeWhole(jack_ringbuffer_t* ring, const void* head, std::size_t headSize, const void* bytes, std::size_t size) {
    if (jack_ringbuffer_write_space(ring) < headSize + size) return false;
    RingWrite write(ring);
    write.put(head, headSize);
    write.put(bytes, size);
    write.commit();
    return true;
}

}  // namespace

struct JackMidiClient::Signal : JackCycleSignal {};

struct JackMidiClient::Port {
    unsigned slot = 0;
    std::string peer;                   // the full name of the port it is bound to
    std::atomic<bool> joined{false};    // connected to the peer in the graph the cycle runs
    std::uint64_t serial = 0;  // tells this use of the slot from earlier ones
    bool input = false;
    std::shared_ptr<MidiInputGate> gate;  // inputs
    jack_ringbuffer_t* ring = nullptr;    // outputs: a length, then the bytes, per message
    std::atomic<bool> closed{false};
    std::atomic<bool> closing{false};  // outputs: no more copies while what it holds drains
    // Inputs: where the cycle copies what it hears, and the cycle's own record of the
    // SysEx it copies in parts.
    std::atomic<std::uint64_t> copy{0};
    SysExCopy sysexCopy;
    // Inputs: what the cycle left to the delivery thread and it has not yet passed on. A
    // copy waits until it is none, or it would go out ahead of what was heard before it.
    std::atomic<std::uint32_t> leftUndelivered{0};
    bool behind = false;  // the cycle's own: this period copies nothing of this input
    // Inputs: what the cycle had no room for in the inbox.
    std::atomic<std::uint64_t> inboxDrops{0};
    // Outputs: the time of the last event the cycle put in this period, and copies it had no room for.
    std::uint32_t copyTime = 0;
    // Outputs, the cycle's own: what waits in the ring did not all go out this period, so
    // nothing new is copied ahead of it.
    bool held = false;
    // Outputs, the cycle's own: the input whose SysEx the cycle copies here in parts, begun
    // and not ended; what waits in the ring goes once it ended, never inside it.
    const Port* copyOpenBy = nullptr;  // only compared: it may be gone
    unsigned copyOpenSlot = 0;
    std::uint64_t copyOpenSerial = 0;
    std::atomic<std::uint64_t> cycleDrops{0};

    ~Port() {
        if (ring) jack_ringbuffer_free(ring);
    }

};

// Between the cycle and the delivery thread, which holds it too: a client closed
// by a handler on that thread leaves the thread to end on its own.
struct JackMidiClient::Inbox {
    jack_ringbuffer_t* ring = jack_ringbuffer_create(kInboxBytes);
    JackCycleSignal wake;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> lost{0};  // messages the cycle had no room for
    std::mutex mutex;                    // guards inputs
    std::vector<std::shared_ptr<Port>> inputs = std::vector<std::shared_ptr<Port>>(kMaxSlots);

    ~Inbox() {
        if (ring) jack_ringbuffer_free(ring);
    }

    static void run(const std::shared_ptr<Inbox>& self) {
        Poco::Logger& log = Poco::Logger::get("MidiPorts");
        Clock& clock = Clock::system();
        std::uint64_t reported = 0;
        Clock::Micros lastReport = clock.now() - std::chrono::seconds(1);
        MidiBytes bytes;
        for (;;) {
            self->wake.wait();
            if (self->stopping) return;
            Record record{};
            while (jack_ringbuffer_peek(self->ring, reinterpret_cast<char*>(&record), sizeof record) == sizeof record &&
                   jack_ringbuffer_read_space(self->ring) >= sizeof record + record.size) {
                jack_ringbuffer_read_advance(self->ring, sizeof record);
                bytes.resize(record.size);
                jack_ringbuffer_read(self->ring, reinterpret_cast<char*>(bytes.data()), record.size);
                std::shared_ptr<Port> port;
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    port = self->inputs[record.slot];
                }
                if (port && port->serial == record.serial) {
                    deliveringCopiedTo = record.copiedTo;
                    deliveringFrom = self.get();
                    port->gate->deliver(bytes);
                    deliveringCopiedTo = 0;
                    if (record.copiedTo == 0) port->leftUndelivered.fetch_sub(1, std::memory_order_release);
                }
                if (self->stopping) return;
            }
            // At most a line a second, however long a flood lasts.
            const std::uint64_t lost = self->lost.load(std::memory_order_relaxed);
            if (lost != reported && clock.now() - lastReport >= std::chrono::seconds(1)) {
                log.warning("JACK input queue full: " + std::to_string(lost - reported) + " messages lost");
                reported = lost;
                lastReport = clock.now();
            }
        }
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
    bool knownAlive() override { return !owner->lost() && !port->closed && port->joined; }
    bool copyInCycle(MidiOutputPort* out) override;
    // A SysEx too long to join is refused, and counted like a message with no room.
    std::uint64_t droppedMessages() override {
        return port->inboxDrops.load(std::memory_order_relaxed) + port->gate->tooLong();
    }
    std::uint64_t cutSysEx() override { return port->gate->cutSysEx(); }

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
        if (!port->joined) return kNotJoined;
        // A long SysEx goes in parts, each an event that fits a period; all of them or none.
        const std::size_t parts = message[0] == 0xF0 ? (message.size() + kSysExPart - 1) / kSysExPart : 1;
        const std::size_t part = parts == 1 ? message.size() : kSysExPart;
        const std::size_t needed = parts * sizeof(std::uint32_t) + message.size();
        // The ring keeps one byte free: a message needing the whole of it never fits.
        if (needed >= kOutputRingBytes) return kTooLarge;
        if (jack_ringbuffer_write_space(port->ring) < needed) return kFull;
        // The cycle sees every part at once, or it could put a copy between two of them.
        RingWrite write(port->ring);
        for (std::size_t at = 0; at < message.size(); at += part) {
            const auto size = static_cast<std::uint32_t>(std::min(part, message.size() - at));
            write.put(&size, sizeof size);
            write.put(message.data() + at, size);
        }
        write.commit();
        return {};
    }
    bool joined() override { return !owner->lost() && !port->closed && port->joined; }

    bool copiedInCycle() override {
        return deliveringCopiedTo != 0 && deliveringCopiedTo == port->serial && deliveringFrom == owner->inbox.get();
    }
    std::uint64_t droppedInCycle() override { return port->cycleDrops.load(std::memory_order_relaxed); }
    // Its port, when it is one of that client's.
    Port* portOf(const JackMidiClient& client) const { return owner.get() == &client ? port.get() : nullptr; }

    void close() override {
        if (port->closed) return;
        port->closing.store(true, std::memory_order_seq_cst);
        // What was sent last (a surface's idle picture) still goes out.
        if (!owner->lost() && !onCycle())
            owner->afterCycles([this] { return jack_ringbuffer_read_space(port->ring) == 0; }, kDrainSeconds);
        if (port->closed.exchange(true)) return;
        owner->parkPort(port);
    }

private:
    std::shared_ptr<JackMidiClient> owner;
    std::shared_ptr<Port> port;
};

bool JackMidiClient::onCycle() { return inCycle; }

bool JackMidiClient::Input::copyInCycle(MidiOutputPort* out) {
    auto* output = dynamic_cast<Output*>(out);
    return owner->linkCopy(*port, output ? output->portOf(*owner) : nullptr);
}

bool JackMidiClient::linkCopy(Port& input, Port* output) {
    if (output && !output->closing && !lost() && !input.closed) {
        input.copy.store(output->serial << kSlotBits | output->slot, std::memory_order_seq_cst);
        return true;
    }
    input.copy.store(0, std::memory_order_seq_cst);
    // A cycle that read the link before may still be copying: it ends first.
    const std::uint64_t seen = cycles.load(std::memory_order_seq_cst);
    if (inProcess.load(std::memory_order_seq_cst) && !onCycle())
        afterCycles([&] { return cycles.load(std::memory_order_seq_cst) > seen; }, kDrainSeconds);
    return false;
}

std::shared_ptr<JackMidiClient> JackMidiClient::open(const std::string& name, std::string& why) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client) {
        why = "JACK server not running";
        return nullptr;
    }
    std::shared_ptr<JackMidiClient> self(new JackMidiClient(client, std::make_unique<Signal>()));
    if (!self->inbox->ring) {
        why = "no memory for a JACK client";
        return nullptr;
    }
    jack_set_process_callback(client, &JackMidiClient::onProcess, self.get());
    jack_on_shutdown(client, &JackMidiClient::onShutdown, self.get());
    jack_set_port_registration_callback(
        client, [](jack_port_id_t, int, void* owner) { onGraphChange(owner); }, self.get());
    jack_set_port_connect_callback(
        client, [](jack_port_id_t, jack_port_id_t, int, void* owner) { onGraphChange(owner); }, self.get());
    return self;
}

JackMidiClient::JackMidiClient(jack_client_t* client, std::unique_ptr<Signal> cycled)
    : client(client), cycled(std::move(cycled)), inbox(std::make_shared<Inbox>()),
      graphChanged(std::make_unique<Signal>()) {
    joiner = std::thread([this] {
        for (;;) {
            graphChanged->wait();
            if (stopping) return;
            rejoin();
        }
    });
    delivery = std::thread([box = inbox] { Inbox::run(box); });
}

JackMidiClient::~JackMidiClient() {
    stopping = true;
    graphChanged->post();
    joiner.join();
    // Every port holds its client: none is open any more. The ports go with the client.
    {
        std::lock_guard<std::mutex> ops(opsMutex);
        if (!closed) jack_client_close(client);
        closed = true;
    }
    inbox->stopping = true;
    inbox->wake.post();
    // The last port may go in a handler on the delivery thread, which then ends by itself.
    if (delivery.get_id() == std::this_thread::get_id()) delivery.detach();
    else delivery.join();
}

void JackMidiClient::abandon() {
    gone = true;
    std::lock_guard<std::mutex> ops(opsMutex);
    if (closed) return;
    heard.closeOnceHeard(client);
    closed = true;
    active = false;
}

// A post only: no lock, nothing a cancellation could leave half done.
void JackMidiClient::onGraphChange(void* self) { static_cast<JackMidiClient*>(self)->graphChanged->post(); }

void JackMidiClient::rejoin() {
    {
        std::lock_guard<std::mutex> ops(opsMutex);
        if (closed || gone || !active) return;
    }
    // The notice can come before the graph the cycle runs has taken its change, and
    // connections are read from that graph: a busy server would show a gone peer still
    // joined, or a peer back under its old port. Look once a whole cycle began after it,
    // without holding up the ports' openers and closers meanwhile.
    const std::uint64_t seen = cycles.load(std::memory_order_seq_cst);
    afterCycles([&] { return cycles.load(std::memory_order_seq_cst) >= seen + 2; }, kConnectSeconds);
    std::lock_guard<std::mutex> ops(opsMutex);
    if (closed || gone || !active) return;
    const unsigned count = slotCount.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) {
        const std::shared_ptr<Port> port = users[i];
        if (!port || port->closed) continue;
        jack_port_t* handle = slots[i].handle;
        const char* peer = port->peer.c_str();
        if (jack_port_connected_to(handle, peer)) {
            port->joined = true;
            continue;
        }
        port->joined = false;
        // Not there again yet: its registration brings the next look.
        if (!jack_port_by_name(client, peer)) continue;
        const std::string own = jack_port_name(handle);
        const std::string& from = port->input ? port->peer : own;
        const std::string& to = port->input ? own : port->peer;
        if (const int rc = jack_connect(client, from.c_str(), to.c_str()); rc != 0 && rc != EEXIST) {
            Poco::Logger::get("MidiPorts").warning("cannot join " + from + " to " + to + " again");
            continue;
        }
        if (afterCycles([&] { return jack_port_connected_to(handle, peer) != 0; }, kConnectSeconds)) {
            port->joined = true;
            Poco::Logger::get("MidiPorts").information("joined " + from + " to " + to + " again");
        }
    }
}

void JackMidiClient::onShutdown(void* self) {
    auto* owner = static_cast<JackMidiClient*>(self);
    owner->gone = true;
    owner->heard.note();
}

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
    std::lock_guard<std::mutex> ops(opsMutex);
    freeRetiredLocked();
    auto port = std::make_shared<Port>();
    port->input = input;
    port->gate = std::move(gate);
    port->serial = nextSerial++;
    port->peer = peer;
    if (!input && !(port->ring = jack_ringbuffer_create(kOutputRingBytes))) {
        error = "no memory for a JACK output";
        return nullptr;
    }
    const std::string base = localName.empty() ? (input ? "in" : "out") : localName;
    // A parked slot of this direction, the one of this very name first.
    const unsigned count = slotCount.load(std::memory_order_relaxed);
    int reused = -1;
    for (unsigned i = 0; i < count; ++i)
        if (!users[i] && slots[i].input == input && (reused < 0 || names[i] == base)) reused = static_cast<int>(i);
    // Port names are unique within a client; several may open the same device.
    const auto taken = [&](const std::string& name) {
        for (unsigned i = 0; i < names.size(); ++i)
            if (static_cast<int>(i) != reused && names[i] == name) return true;
        return false;
    };
    std::string name = base;
    for (int n = 2; taken(name); ++n) name = base + " " + std::to_string(n);
    if (reused >= 0) {
        port->slot = static_cast<unsigned>(reused);
        jack_port_t* handle = slots[port->slot].handle;
        // Parked by a closer that found the server gone, it may still be joined to its old peer.
        jack_port_disconnect(client, handle);
        // On failure it keeps its old name, which is just as unique.
        if (names[port->slot] != name && jack_port_rename(client, handle, name.c_str()) == 0) names[port->slot] = name;
    } else {
        if (count == kMaxSlots) {
            error = "the JACK client of the service has no room for another port";
            return nullptr;
        }
        jack_port_t* handle = jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                                 input ? JackPortIsInput : JackPortIsOutput, 0);
        if (!handle) {
            error = "JACK port \"" + name + "\" could not be made";
            return nullptr;
        }
        port->slot = count;
        slots[count] = {handle, input};
        names.push_back(name);
        users.emplace_back();
        slotCount.store(count + 1, std::memory_order_release);
    }
    users[port->slot] = port;
    if (input) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->inputs[port->slot] = port;
    }
    live[port->slot].store(port.get(), std::memory_order_release);
    auto fail = [&](const std::string& why) {
        error = why;
        parkLocked(port);
        return nullptr;
    };
    if (!active) {
        if (jack_activate(client) != 0) return fail("JACK client could not be activated");
        active = true;
    }
    jack_port_t* handle = slots[port->slot].handle;
    const std::string own = jack_port_name(handle);
    const std::string& from = input ? peer : own;
    const std::string& to = input ? own : peer;
    if (const int rc = jack_connect(client, from.c_str(), to.c_str()); rc != 0 && rc != EEXIST)
        return fail("cannot connect " + from + " to " + to);
    // Usable once the cycle runs the connection.
    if (!afterCycles([&] { return jack_port_connected_to(handle, peer.c_str()) != 0; }, kConnectSeconds))
        return fail("the connection of " + from + " to " + to + " did not reach the JACK graph");
    port->joined = true;
    return port;
}

void JackMidiClient::parkPort(const std::shared_ptr<Port>& port) {
    std::lock_guard<std::mutex> ops(opsMutex);
    parkLocked(port);
}

void JackMidiClient::parkLocked(const std::shared_ptr<Port>& port) {
    live[port->slot].store(nullptr, std::memory_order_seq_cst);
    if (port->input) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        if (inbox->inputs[port->slot] == port) inbox->inputs[port->slot].reset();
    }
    if (users[port->slot] == port) users[port->slot].reset();
    // A cycle running now may still hold it.
    retired.push_back({port, cycles.load(std::memory_order_seq_cst)});
    if (gone) return;
    const bool none = std::none_of(users.begin(), users.end(), [](const auto& user) { return user != nullptr; });
    // Leaving the cycles disconnects every port; else this one goes on its own.
    if (none && active) {
        jack_deactivate(client);
        active = false;
    } else {
        jack_port_disconnect(client, slots[port->slot].handle);
    }
    freeRetiredLocked();
}

void JackMidiClient::freeRetiredLocked() {
    // A cycle that read a port before it left the table has ended once the count moved
    // past it; with the client out of the cycles none runs at all.
    const std::uint64_t now = cycles.load(std::memory_order_acquire);
    std::erase_if(retired, [&](const Retired& r) { return (!active && !gone) || now >= r.at + 2; });
}

int JackMidiClient::onProcess(unsigned frames, void* self) {
    // Cancelled between two writes, a cycle would leave a record half made; holding
    // cancellation back costs no lock.
    int rc = 0;
    uncancellable([&] { rc = static_cast<JackMidiClient*>(self)->process(frames); });
    return rc;
}

int JackMidiClient::process(unsigned frames) {
    inCycle = true;
    inProcess.store(true, std::memory_order_seq_cst);
    jack_ringbuffer_t* box = inbox->ring;
    bool wrote = false;
    const unsigned count = slotCount.load(std::memory_order_acquire);
    // Read before the outputs drain: what the delivery thread sent before it counted
    // down is then in their rings, and goes out ahead of this period's copies.
    for (unsigned i = 0; i < count; ++i)
        if (Port* port = slots[i].input ? live[i].load(std::memory_order_acquire) : nullptr)
            port->behind = port->leftUndelivered.load(std::memory_order_acquire) != 0;
    // Outputs first: what waits in their rings goes ahead of what the inputs copy to them now.
    for (unsigned i = 0; i < count; ++i) {
        const Slot& slot = slots[i];
        if (slot.input) continue;
        Port* port = live[i].load(std::memory_order_acquire);
        void* buffer = jack_port_get_buffer(slot.handle, frames);
        // A parked output may still be connected until its closer gets to it: it repeats nothing.
        jack_midi_clear_buffer(buffer);
        if (!port) continue;
        port->copyTime = 0;
        if (copyStillOpen(*port)) {
            port->held = jack_ringbuffer_read_space(port->ring) != 0;
            continue;
        }
        bool first = true;
        std::uint32_t size = 0;
        while (jack_ringbuffer_peek(port->ring, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
               jack_ringbuffer_read_space(port->ring) >= sizeof size + size) {
            jack_midi_data_t* data = jack_midi_event_reserve(buffer, 0, size);
            if (!data) {
                if (!first) break;  // a full period buffer: the rest goes out in the next period
                // Larger than any period holds: refused, and counted.
                jack_ringbuffer_read_advance(port->ring, sizeof size + size);
                port->cycleDrops.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            jack_ringbuffer_read_advance(port->ring, sizeof size);
            jack_ringbuffer_read(port->ring, reinterpret_cast<char*>(data), size);
            first = false;
        }
        port->held = jack_ringbuffer_read_space(port->ring) != 0;
    }
    for (unsigned i = 0; i < count; ++i) {
        const Slot& slot = slots[i];
        if (!slot.input) continue;
        Port* port = live[i].load(std::memory_order_acquire);
        void* buffer = jack_port_get_buffer(slot.handle, frames);
        if (!port) continue;
        const std::uint32_t events = jack_midi_get_event_count(buffer);
        for (std::uint32_t e = 0; e < events; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, e) != 0 || event.size == 0) continue;
            const std::uint64_t copiedTo = copyEvent(*port, event, count, frames);
            const Record record{i, static_cast<std::uint32_t>(event.size), port->serial, copiedTo};
            // Counted before the delivery thread can see it; what follows it waits for it.
            if (copiedTo == 0) {
                port->leftUndelivered.fetch_add(1, std::memory_order_relaxed);
                port->behind = true;
            }
            if (!writeWhole(box, &record, sizeof record, event.buffer, event.size)) {
                if (copiedTo == 0) port->leftUndelivered.fetch_sub(1, std::memory_order_relaxed);
                inbox->lost.fetch_add(1, std::memory_order_relaxed);
                port->inboxDrops.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            wrote = true;
        }
    }
    if (wrote) inbox->wake.post();
    cycles.fetch_add(1, std::memory_order_seq_cst);
    inProcess.store(false, std::memory_order_seq_cst);
    for (int n = waiters.load(std::memory_order_relaxed); n > 0; --n) cycled->post();
    inCycle = false;
    return 0;
}

bool JackMidiClient::copyStillOpen(Port& output) {
    const Port* by = output.copyOpenBy;
    if (!by) return false;
    // A closing output takes no more copies: what it holds goes now.
    // Read only through the table: a port that left it may be gone.
    const Port* input = live[output.copyOpenSlot].load(std::memory_order_acquire);
    const std::uint64_t link = output.serial << kSlotBits | output.slot;
    if (!output.closing.load(std::memory_order_relaxed) && input == by && input->serial == output.copyOpenSerial &&
        input->joined.load(std::memory_order_relaxed) && input->sysexCopy.openTo() == link)
        return true;
    output.copyOpenBy = nullptr;
    return false;
}

JackMidiClient::Port* JackMidiClient::linkedOutput(std::uint64_t link, unsigned count) {
    const unsigned slot = static_cast<unsigned>(link & ((1u << kSlotBits) - 1));
    if (link == 0 || slot >= count || slots[slot].input) return nullptr;
    Port* output = live[slot].load(std::memory_order_acquire);
    if (!output || output->serial != link >> kSlotBits || output->closing.load(std::memory_order_relaxed)) return nullptr;
    return output;
}

std::uint64_t JackMidiClient::copyEvent(Port& input, const jack_midi_event_t& event, unsigned count, unsigned frames) {
    // Everything goes as it came, the parts of a SysEx too, so nothing heard after a
    // part goes out ahead of it; a real-time byte between parts is a message of its own.
    // A SysEx whose first part was not copied is left whole to the delivery thread.
    const std::uint64_t linked = input.copy.load(std::memory_order_seq_cst);
    Port* output = linkedOutput(linked, count);
    // One way out of each output: what the delivery thread still holds of this input, or
    // what waits in the output's ring, goes first, and a copy left now goes behind it; but
    // the rest of a SysEx whose start went out follows its start.
    const bool continues = output && input.sysexCopy.continues(event.buffer[0], linked);
    const bool wait = !continues && (input.behind || (output && output->held));
    const std::uint64_t link = wait ? 0 : linked;
    const SysExCopy::Route route = input.sysexCopy.route(event.buffer, event.size, link);
    if (route == SysExCopy::Route::Leave || !output) return 0;
    if (route == SysExCopy::Route::Skip) {
        output->cycleDrops.fetch_add(1, std::memory_order_relaxed);
        return output->serial;
    }
    const std::uint64_t copied = copyTo(*output, input, event, frames);
    if (link != 0 && input.sysexCopy.openTo() == link) {
        output->copyOpenBy = &input;
        output->copyOpenSlot = input.slot;
        output->copyOpenSerial = input.serial;
    } else if (output->copyOpenBy == &input) {
        output->copyOpenBy = nullptr;
    }
    return copied;
}

std::uint64_t JackMidiClient::copyTo(Port& output, Port& input, const jack_midi_event_t& event, unsigned frames) {
    // Nowhere to go until its device is joined again: refused, and counted.
    if (!output.joined.load(std::memory_order_relaxed)) {
        output.cycleDrops.fetch_add(1, std::memory_order_relaxed);
        input.sysexCopy.copied(false);
        return output.serial;
    }
    void* buffer = jack_port_get_buffer(slots[output.slot].handle, frames);
    const std::uint32_t time = std::max<std::uint32_t>(event.time, output.copyTime);
    jack_midi_data_t* data = jack_midi_event_reserve(buffer, time, event.size);
    if (data) {
        std::copy(event.buffer, event.buffer + event.size, data);
        output.copyTime = time;
    } else {
        output.cycleDrops.fetch_add(1, std::memory_order_relaxed);
    }
    input.sysexCopy.copied(data != nullptr);
    // Sent or dropped here: the delivery thread sends it no more.
    return output.serial;
}
