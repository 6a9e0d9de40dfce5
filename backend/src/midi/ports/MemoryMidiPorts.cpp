/*
 * Keeps an in-memory list of input and output ports in one shared State, guarded by a single
 * mutex, which the test-facing methods edit and the port handles read. Each open handle holds the
 * State and its Port by shared pointer, so removing a port marks it gone rather than destroying
 * it, and the handle keeps seeing that mark. An open input is a MidiInputGate registered on its
 * Port, and inject copies those gates out under the lock, then delivers outside it. Injected
 * failures are used up one per open or send under the same lock, where sends are also counted and
 * optionally recorded.
 */
#include "midi/ports/MemoryMidiPorts.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

// One listed port; handles share it, so its flags still hold after it leaves the list.
struct Port {
    std::string name;
    bool online = true;
    // Set by removePort; a port added again under the same name is a new Port, so handles on this
    // one stay lost.
    bool gone = false;
    std::vector<std::shared_ptr<MidiInputGate>> gates;  // open inputs
    // Raised by each successful openOutput and lowered once by each handle's close; openInputs
    // reports gates.size() instead.
    int openOutputs = 0;
};

// An injected failure: remaining -1 fails every time, a positive count fails that many more times,
// and 0 is used up but left in the map.
struct Failure {
    std::string error;
    int remaining = -1;
    bool throws = false;
};

using PortList = std::vector<std::shared_ptr<Port>>;

}  // namespace

struct MemoryMidiPorts::State {
    // Mutable so the const query methods can lock it; it guards every field here and the Port
    // objects in both lists.
    mutable std::mutex mutex;
    PortList inputs;
    PortList outputs;
    // Keyed by port name, not index, so a failure follows a port that moves.
    std::map<std::string, Failure> inputOpenFailures, outputOpenFailures, sendFailures;
    std::vector<Sent> sent;
    bool recordSent = true;
    // Counts every successful send, also while recordSent is off.
    std::size_t sentCount = 0;
    // Successful output opens per name; never lowered, unlike Port::openOutputs.
    std::map<std::string, int> outputOpens;
    // Successful removals of inputs and outputs together.
    std::uint64_t departures = 0;

    // Consumes one injected failure of the named port, if any; throws when asked to.
    // Call with the mutex held; returns the error to report.
    static std::string takeFailure(std::map<std::string, Failure>& failures, const std::string& name, bool& throws) {
        // Example: failSends("A", "", 2) fails the next two sends on A with "injected failure";
        // remaining is then 0 and the third send gets the empty text.
        auto it = failures.find(name);
        if (it == failures.end() || it->second.remaining == 0) return {};
        if (it->second.remaining > 0) --it->second.remaining;
        throws = it->second.throws;
        return it->second.error.empty() ? "injected failure" : it->second.error;
    }

    // The first port of that name, or null; the caller holds the mutex.
    static std::shared_ptr<Port> find(const PortList& list, const std::string& name) {
        for (const auto& p : list)
            if (p->name == name) return p;
        return nullptr;
    }
};

namespace {

using State = MemoryMidiPorts::State;

void insertPort(PortList& list, const std::string& name, int at) {
    auto port = std::make_shared<Port>();
    port->name = name;
    // An index out of range, negative or past the end, appends: at 5 on a list of 2 gives index 2.
    if (at < 0 || at >= static_cast<int>(list.size())) list.push_back(port);
    else list.insert(list.begin() + at, port);
}

bool removePort(PortList& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->name == name; });
    if (it == list.end()) return false;
    (*it)->gone = true;
    list.erase(it);
    return true;
}

class MemoryInput : public MidiInputPort {
public:
    MemoryInput(std::shared_ptr<State> state, std::shared_ptr<Port> port, std::shared_ptr<MidiInputGate> gate)
        : state(std::move(state)), port(std::move(port)), gate(std::move(gate)) {}
    ~MemoryInput() override { close(); }

    std::uint64_t droppedMessages() override { return gate->tooLong(); }
    std::uint64_t cutSysEx() override { return gate->cutSysEx(); }

    // Closes the gate first, which waits for a delivery in progress on another thread, then
    // unregisters it. inject delivers without the state mutex, so a handler may close its own
    // input here. A second call finds the gate already gone from the list.
    void close() override {
        gate->close();
        std::lock_guard<std::mutex> lock(state->mutex);
        auto& gates = port->gates;
        gates.erase(std::remove(gates.begin(), gates.end(), gate), gates.end());
    }

private:
    std::shared_ptr<State> state;
    std::shared_ptr<Port> port;
    std::shared_ptr<MidiInputGate> gate;
};

class MemoryOutput : public MidiOutputPort {
public:
    MemoryOutput(std::shared_ptr<State> state, std::shared_ptr<Port> port) : state(std::move(state)), port(std::move(port)) {}
    ~MemoryOutput() override { close(); }

    // Checks run in order under the lock: a closed handle, then a removed port, then an injected
    // failure, so a failure is used up only on a usable port, and the send counts only when none
    // of them applies.
    std::string send(const MidiBytes& message) override {
        bool throws = false;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (closed) return "output is closed";
            if (port->gone) return "device is gone";
            error = State::takeFailure(state->sendFailures, port->name, throws);
            if (error.empty()) {
                ++state->sentCount;
                if (state->recordSent) state->sent.push_back({port->name, message});
            }
        }
        // Thrown or returned after the lock's scope ends, with the counters already updated.
        if (throws) throw std::runtime_error(error);
        return error;
    }
    // closed guards the counter, so repeated calls, the destructor's included, lower openOutputs
    // only once.
    void close() override {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (closed) return;
        closed = true;
        --port->openOutputs;
    }
    bool lost() override {
        std::lock_guard<std::mutex> lock(state->mutex);
        return port->gone;
    }

private:
    std::shared_ptr<State> state;
    std::shared_ptr<Port> port;
    // Read and written only under state->mutex.
    bool closed = false;
};

}  // namespace

MemoryMidiPorts::MemoryMidiPorts() : state(std::make_shared<State>()) {}
MemoryMidiPorts::~MemoryMidiPorts() = default;

void MemoryMidiPorts::addInput(const std::string& name, int at) {
    std::lock_guard<std::mutex> lock(state->mutex);
    insertPort(state->inputs, name, at);
}

void MemoryMidiPorts::addOutput(const std::string& name, int at) {
    std::lock_guard<std::mutex> lock(state->mutex);
    insertPort(state->outputs, name, at);
}

bool MemoryMidiPorts::removeInput(const std::string& name) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // departures rises only when a port was removed; the incremented value is nonzero, so the
    // result stays true.
    return removePort(state->inputs, name) && ++state->departures;
}

bool MemoryMidiPorts::removeOutput(const std::string& name) {
    std::lock_guard<std::mutex> lock(state->mutex);
    return removePort(state->outputs, name) && ++state->departures;
}

std::uint64_t MemoryMidiPorts::departures() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->departures;
}

void MemoryMidiPorts::moveDevice(const std::string& name, int at) {
    std::lock_guard<std::mutex> lock(state->mutex);
    for (PortList* list : {&state->inputs, &state->outputs}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p->name == name; });
        if (it == list->end()) continue;
        auto port = *it;
        list->erase(it);
        // Clamps to the range 0 to the size after the erase: with three ports and at 10, the port
        // lands at index 2, the end. The same Port object goes back in, so open handles keep
        // working.
        list->insert(list->begin() + std::min<std::ptrdiff_t>(std::max(at, 0), static_cast<std::ptrdiff_t>(list->size())),
                     port);
    }
}

void MemoryMidiPorts::setOutputOnline(const std::string& name, bool online) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Sets every output of that name; inputs have no online flag.
    for (auto& p : state->outputs)
        if (p->name == name) p->online = online;
}

void MemoryMidiPorts::failInputOpens(const std::string& name, const std::string& error, int count, bool throws) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Replaces any earlier failure for that name, which restarts its count.
    state->inputOpenFailures[name] = {error, count, throws};
}

void MemoryMidiPorts::failOutputOpens(const std::string& name, const std::string& error, int count, bool throws) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->outputOpenFailures[name] = {error, count, throws};
}

void MemoryMidiPorts::failSends(const std::string& name, const std::string& error, int count, bool throws) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->sendFailures[name] = {error, count, throws};
}

void MemoryMidiPorts::clearFailures() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->inputOpenFailures.clear();
    state->outputOpenFailures.clear();
    state->sendFailures.clear();
}

// Snapshots the gates under the lock and delivers outside it, so a handler may call back into this
// object without deadlocking; the count is the snapshot's size, and a gate closed in the meantime
// drops the message itself.
int MemoryMidiPorts::inject(const std::string& inputName, const MidiBytes& message) {
    std::vector<std::shared_ptr<MidiInputGate>> gates;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (auto port = State::find(state->inputs, inputName)) gates = port->gates;
    }
    for (const auto& gate : gates) gate->deliver(message);
    return static_cast<int>(gates.size());
}

std::vector<MemoryMidiPorts::Sent> MemoryMidiPorts::sent() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->sent;
}

void MemoryMidiPorts::clearSent() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->sent.clear();
}

void MemoryMidiPorts::setRecordSent(bool on) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->recordSent = on;
}

std::size_t MemoryMidiPorts::sentCount() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->sentCount;
}

int MemoryMidiPorts::openInputs(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto port = State::find(state->inputs, name);
    return port ? static_cast<int>(port->gates.size()) : 0;
}

int MemoryMidiPorts::openOutputs(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto port = State::find(state->outputs, name);
    return port ? port->openOutputs : 0;
}

int MemoryMidiPorts::outputOpens(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->outputOpens.find(name);
    return it == state->outputOpens.end() ? 0 : it->second;
}

std::vector<std::string> MemoryMidiPorts::inputNames() {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<std::string> names;
    for (const auto& p : state->inputs) names.push_back(p->name);
    return names;
}

std::vector<std::string> MemoryMidiPorts::outputNames() {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<std::string> names;
    for (const auto& p : state->outputs) names.push_back(p->name);
    return names;
}

std::vector<MidiOutputState> MemoryMidiPorts::outputStates() {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<MidiOutputState> states;
    for (const auto& p : state->outputs) states.push_back({p->name, p->online});
    return states;
}

// The failure check and the gate registration take the lock separately; input opens are not
// counted the way output opens are, and localName is unused.
MidiPortLayer::Opened<MidiInputPort> MemoryMidiPorts::openInput(unsigned index, const std::string&,
                                                                InputHandler handler) {
    std::shared_ptr<Port> port;
    bool throws = false;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // For example, index 3 with two inputs returns "no MIDI input at index 3" and uses up no
        // failure.
        if (index >= state->inputs.size()) return {nullptr, "no MIDI input at index " + std::to_string(index)};
        port = state->inputs[index];
        error = State::takeFailure(state->inputOpenFailures, port->name, throws);
    }
    // An injected throw comes before returning the error.
    if (throws) throw std::runtime_error(error);
    if (!error.empty()) return {nullptr, error};
    auto gate = std::make_shared<MidiInputGate>(std::move(handler));
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        port->gates.push_back(gate);
    }
    return {std::make_unique<MemoryInput>(state, port, gate), {}};
}

MidiPortLayer::Opened<MidiOutputPort> MemoryMidiPorts::openOutput(unsigned index, const std::string&) {
    std::shared_ptr<Port> port;
    bool throws = false;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (index >= state->outputs.size()) return {nullptr, "no MIDI output at index " + std::to_string(index)};
        port = state->outputs[index];
        error = State::takeFailure(state->outputOpenFailures, port->name, throws);
        // Both counters rise only on success, inside the same lock as the failure check.
        if (error.empty()) {
            ++port->openOutputs;
            ++state->outputOpens[port->name];
        }
    }
    if (throws) throw std::runtime_error(error);
    if (!error.empty()) return {nullptr, error};
    return {std::make_unique<MemoryOutput>(state, port), {}};
}
