#include "midi/ports/RtMidiPortLayer.h"

#include "midi/ports/JackMidiPorts.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

// GCC 12 reports false "maybe uninitialized" warnings inside <regex> under sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

namespace {

// Collects what RtMidi reports through its error callback, so an error is a
// value the caller can read rather than text printed to standard error.
struct ErrorSink {
    std::mutex mutex;
    std::string text;

    static void record(RtMidiError::Type type, const std::string& message, void* user) {
        auto* sink = static_cast<ErrorSink*>(user);
        Poco::Logger::get("MidiPorts").debug("RtMidi: " + message);
        // Warnings about an unused input queue are not failures of the caller's operation.
        if (type == RtMidiError::DEBUG_WARNING) return;
        std::lock_guard<std::mutex> lock(sink->mutex);
        if (sink->text.empty()) sink->text = message;
    }
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(text, std::string());
    }
};

struct ListedPort {
    unsigned rtIndex;
    std::string raw;
};

std::vector<ListedPort> listPorts(RtMidi& rt) {
    std::vector<ListedPort> ports;
    const unsigned count = rt.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        std::string raw = rt.getPortName(i);
        if (raw.empty() || RtMidiPortLayer::isOwnPort(raw)) continue;
        ports.push_back({i, std::move(raw)});
    }
    return ports;
}

// Notices JACK ports going away. A connection to a port does not come back
// when a device is unplugged and plugged in again, even though a port of the
// same name does: an open input or output keeps a mark of the port it was
// opened on and asks whether that very port is still registered.
class JackPortWatch {
public:
    struct Mark {
        const void* port = nullptr;  // null: nothing to watch
        std::uint64_t serial = 0;
    };

    ~JackPortWatch() {
        if (client) jack_client_close(client);
    }

    // The port registered under that full name now, or an empty mark.
    Mark mark(const std::string& fullName) {
        if (!ensureStarted()) return {};
        jack_port_t* port = jack_port_by_name(client, fullName.c_str());
        if (!port) return {};
        std::lock_guard<std::mutex> lock(mutex);
        auto [it, added] = serials.emplace(port, Known{nextSerial, RtMidiPortLayer::isOwnPort(fullName)});
        if (added) ++nextSerial;
        return {port, it->second.serial};
    }

    // The marked port has been unregistered since, or the server is gone.
    bool gone(const Mark& mark) {
        if (!mark.port) return false;
        std::lock_guard<std::mutex> lock(mutex);
        if (dead) return true;
        auto it = serials.find(mark.port);
        return it == serials.end() || it->second.serial != mark.serial;
    }

    // Moves whenever a port of another program goes away (or the server does),
    // so a holder of a mark can skip the lookup.
    std::uint64_t departures() const { return departed.load(); }

private:
    // Callbacks run on JACK's notification thread, never with `mutex` held by
    // a thread that waits on the server, so starting takes `startMutex` only.
    bool ensureStarted() {
        std::lock_guard<std::mutex> start(startMutex);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (client && !dead) return true;
        }
        if (client) jack_client_close(client);
        client = nullptr;
        jack_status_t status{};
        jack_client_t* opened = jack_client_open((std::string(RtMidiPortLayer::kClientName) + "Watch").c_str(),
                                                 JackNoStartServer, &status);
        if (!opened) return false;
        jack_set_port_registration_callback(opened, &JackPortWatch::onRegistration, this);
        jack_on_shutdown(opened, &JackPortWatch::onShutdown, this);
        {
            std::lock_guard<std::mutex> lock(mutex);
            serials.clear();
            dead = false;
        }
        client = opened;
        if (jack_activate(opened) != 0) {
            client = nullptr;
            jack_client_close(opened);
            return false;
        }
        // Ports that were there before the watch began.
        if (const char** names = jack_get_ports(client, nullptr, nullptr, 0)) {
            std::lock_guard<std::mutex> lock(mutex);
            for (const char** name = names; *name; ++name)
                if (jack_port_t* port = jack_port_by_name(client, *name))
                    serials.emplace(port, Known{nextSerial++, RtMidiPortLayer::isOwnPort(*name)});
            jack_free(names);
        }
        return true;
    }

    static void onRegistration(jack_port_id_t id, int registered, void* user) {
        auto* self = static_cast<JackPortWatch*>(user);
        jack_client_t* client = self->client;
        jack_port_t* port = client ? jack_port_by_id(client, id) : nullptr;
        if (!port) return;
        const char* name = registered ? jack_port_name(port) : nullptr;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (registered) {
            self->serials[port] = Known{self->nextSerial++, name && RtMidiPortLayer::isOwnPort(name)};
            return;
        }
        auto it = self->serials.find(port);
        if (it == self->serials.end()) return;
        if (!it->second.own) ++self->departed;
        self->serials.erase(it);
    }

    static void onShutdown(void* user) {
        auto* self = static_cast<JackPortWatch*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->dead = true;
        ++self->departed;
    }

    std::mutex startMutex;
    std::atomic<jack_client_t*> client{nullptr};
    std::mutex mutex;  // guards the fields below
    bool dead = false;
    struct Known {
        std::uint64_t serial;
        bool own;  // one of the service's own ports
    };
    std::map<const void*, Known> serials;
    std::uint64_t nextSerial = 1;
    std::atomic<std::uint64_t> departed{0};
};

// Whether an open port still reaches the port it was opened on; asks the
// watch only after some port went away.
class LossCheck {
public:
    LossCheck() = default;
    LossCheck(std::shared_ptr<JackPortWatch> watch, JackPortWatch::Mark mark)
        : watch(std::move(watch)), mark(mark), seen(this->watch ? this->watch->departures() : 0) {}

    bool lost() {
        if (!watch || !mark.port || isLost) return isLost;
        const std::uint64_t now = watch->departures();
        if (now == seen) return false;
        seen = now;
        isLost = watch->gone(mark);
        return isLost;
    }

private:
    std::shared_ptr<JackPortWatch> watch;
    JackPortWatch::Mark mark;
    std::uint64_t seen = 0;
    bool isLost = false;
};

// Opens the index-th port of the object's own enumeration without the service's
// own ports; the empty text on success, else why it failed.
std::string openByIndex(RtMidi& rt, ErrorSink& errors, unsigned index, const std::string& localName, const char* kind) {
    const auto ports = listPorts(rt);
    if (index >= ports.size())
        return "no MIDI " + std::string(kind) + " at index " + std::to_string(index) + " (count=" +
               std::to_string(ports.size()) + ")";
    errors.take();
    rt.openPort(ports[index].rtIndex, localName);
    std::string error = errors.take();
    if (error.empty() && !rt.isPortOpen()) error = "port did not open";
    return error;
}

class RtInput : public MidiInputPort {
public:
    RtInput(RtMidi::Api api, MidiPortLayer::InputHandler handler)
        : gate(std::make_shared<MidiInputGate>(std::move(handler))),
          rt(std::make_unique<RtMidiIn>(api, RtMidiPortLayer::kClientName)) {
        rt->setErrorCallback(&ErrorSink::record, &errors);
        rt->ignoreTypes(false, false, false);
        rt->setCallback(&RtInput::onMessage, gate.get());
    }
    ~RtInput() override { close(); }

    void close() override {
        gate->close();
        try {
            if (rt) rt->closePort();
        } catch (...) {
        }
    }
    ErrorSink errors;
    std::shared_ptr<MidiInputGate> gate;
    std::unique_ptr<RtMidiIn> rt;

private:
    static void onMessage(double, std::vector<unsigned char>* message, void* user) {
        if (message) static_cast<MidiInputGate*>(user)->deliver(*message);
    }
};

class RtOutput : public MidiOutputPort {
public:
    explicit RtOutput(RtMidi::Api api) : rt(std::make_unique<RtMidiOut>(api, RtMidiPortLayer::kClientName)) {
        rt->setErrorCallback(&ErrorSink::record, &errors);
    }
    ~RtOutput() override { close(); }

    std::string send(const MidiBytes& message) override {
        errors.take();
        rt->sendMessage(&message);
        return errors.take();
    }
    void close() override {
        try {
            rt->closePort();
        } catch (...) {
        }
    }

    ErrorSink errors;
    std::unique_ptr<RtMidiOut> rt;
};

// A JACK output that knows when the port it was connected to has gone.
class WatchedJackOutput : public MidiOutputPort {
public:
    explicit WatchedJackOutput(std::unique_ptr<JackMidiOutput> port) : port(std::move(port)) {}

    std::string send(const MidiBytes& message) override {
        if (loss.lost()) return "the device this output was opened on went away";
        return port->send(message);
    }
    void close() override { port->close(); }
    // The owner serialises this with its sends.
    bool lost() override { return loss.lost(); }

    std::unique_ptr<JackMidiOutput> port;
    LossCheck loss;
};

}  // namespace

// libjack writes its messages to standard error unless told otherwise.
void jackMessage(const char* text) { Poco::Logger::get("MidiPorts").debug(std::string("JACK: ") + text); }

struct RtMidiPortLayer::Impl {
    explicit Impl(Api choice) {
        static std::once_flag quiet;
        std::call_once(quiet, [] {
            jack_set_error_function(&jackMessage);
            jack_set_info_function(&jackMessage);
        });
        if (choice == Api::automatic) choice = Poco::File("/dev/snd/seq").exists() ? Api::alsa : Api::jack;
        api = choice == Api::alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
    }

    RtMidi::Api api;
    Poco::Logger& log = Poco::Logger::get("MidiPorts");
    // JACK only: made on first use.
    std::shared_ptr<JackPortWatch> watch = std::make_shared<JackPortWatch>();

    std::mutex mutex;  // RtMidi objects are not thread-safe; the observers are shared
    ErrorSink errors;
    std::unique_ptr<RtMidiIn> inObserver;
    std::unique_ptr<RtMidiOut> outObserver;
    bool available = true;

    bool jack() const { return api == RtMidi::UNIX_JACK; }

    void noteAvailability(bool ok, const std::string& why) {
        if (ok == available) return;
        available = ok;
        if (!ok) log.warning("no MIDI system (" + why + ") -- no MIDI ports");
        else log.information("MIDI system available");
    }

    // Whether RtMidi objects may be made: without a JACK server RtMidi prints
    // to standard error and its outputs leak a buffer on every failed connect.
    bool serverUp(std::string& why) {
        if (!jack()) return true;
        jack_status_t status{};
        jack_client_t* probe = jack_client_open(kClientName, JackNoStartServer, &status);
        if (!probe) {
            why = "JACK server not running";
            return false;
        }
        jack_client_close(probe);
        return true;
    }

    template <class Observer>
    std::vector<std::string> names(std::unique_ptr<Observer>& observer) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        try {
            if (!observer) {
                // Made only while a server answers, then kept: its client stays connected.
                if (std::string why; !serverUp(why)) {
                    noteAvailability(false, why);
                    return result;
                }
                observer = std::make_unique<Observer>(api, kClientName);
                observer->setErrorCallback(&ErrorSink::record, &errors);
            }
            errors.take();
            for (auto& port : listPorts(*observer)) result.push_back(stableName(port.raw, jack()));
            const std::string error = errors.take();
            noteAvailability(error.empty() || !result.empty(), error);
        } catch (const std::exception& e) {
            observer.reset();
            noteAvailability(false, e.what());
            result.clear();
        }
        return result;
    }
};

RtMidiPortLayer::RtMidiPortLayer(Api api) : impl(std::make_unique<Impl>(api)) {}
RtMidiPortLayer::~RtMidiPortLayer() = default;

std::vector<std::string> RtMidiPortLayer::inputNames() { return impl->names(impl->inObserver); }
std::vector<std::string> RtMidiPortLayer::outputNames() { return impl->names(impl->outObserver); }

namespace {

// The index-th port of a fresh enumeration without the service's own ports, or
// why there is none.
std::string pickPort(const std::vector<std::string>& all, unsigned index, const char* kind, std::string& picked) {
    std::vector<std::string> others;
    for (const auto& name : all)
        if (!RtMidiPortLayer::isOwnPort(name)) others.push_back(name);
    if (index >= others.size())
        return "no MIDI " + std::string(kind) + " at index " + std::to_string(index) + " (count=" +
               std::to_string(others.size()) + ")";
    picked = others[index];
    return {};
}

}  // namespace

MidiPortLayer::Opened<MidiInputPort> RtMidiPortLayer::openInput(unsigned index, const std::string& localName,
                                                                InputHandler handler) {
    if (std::string why; !impl->serverUp(why)) return {nullptr, why};
    if (impl->jack()) {
        // Not RtMidi's JACK ports: it removes a port from a client that is still active.
        auto input = std::make_unique<JackMidiInput>(kClientName, localName, std::move(handler));
        std::string source;
        if (auto error = pickPort(input->sources(), index, "input", source); !error.empty()) return {nullptr, error};
        // Watching starts with the first port opened, so its departures are counted.
        impl->watch->mark(source);
        if (auto error = input->connectFrom(source); !error.empty()) return {nullptr, error};
        return {std::move(input), {}};
    }
    auto input = std::make_unique<RtInput>(impl->api, std::move(handler));
    if (auto error = openByIndex(*input->rt, input->errors, index, localName, "input"); !error.empty())
        return {nullptr, error};
    return {std::move(input), {}};
}

MidiPortLayer::Opened<MidiOutputPort> RtMidiPortLayer::openOutput(unsigned index, const std::string& localName) {
    if (std::string why; !impl->serverUp(why)) return {nullptr, why};
    if (impl->jack()) {
        auto output = std::make_unique<WatchedJackOutput>(std::make_unique<JackMidiOutput>(kClientName, localName));
        std::string destination;
        if (auto error = pickPort(output->port->destinations(), index, "output", destination); !error.empty())
            return {nullptr, error};
        output->loss = LossCheck(impl->watch, impl->watch->mark(destination));
        if (auto error = output->port->connectTo(destination); !error.empty()) return {nullptr, error};
        return {std::move(output), {}};
    }
    auto output = std::make_unique<RtOutput>(impl->api);
    if (auto error = openByIndex(*output->rt, output->errors, index, localName, "output"); !error.empty())
        return {nullptr, error};
    return {std::move(output), {}};
}

std::string RtMidiPortLayer::stableName(const std::string& rawName, bool jack) {
    if (jack) {
        const auto colon = rawName.find(':');
        return colon == std::string::npos ? rawName : rawName.substr(colon + 1);
    }
    static const std::regex clientPort(R"( \d+:\d+$)");
    return std::regex_replace(rawName, clientPort, "");
}

bool RtMidiPortLayer::isOwnPort(const std::string& rawName) { return rawName.rfind(kClientName, 0) == 0; }

std::uint64_t RtMidiPortLayer::departures() { return impl->jack() ? impl->watch->departures() : 0; }
