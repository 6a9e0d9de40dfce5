#include "midi/ports/RtMidiPortLayer.h"

#include "midi/ports/JackCallback.h"
#include "midi/ports/JackClientGate.h"
#include "midi/ports/JackMidiClient.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// Lists the JACK MIDI ports and notices ports going away. A connection to a
// port does not come back when a device is unplugged and plugged in again, even
// though a port of the same name does: an open input or output keeps a mark of
// the port it was opened on and asks whether that very port is still registered.
// Its client never takes part in the server's cycles.
class JackPortWatch {
public:
    struct Mark {
        const void* port = nullptr;  // null: nothing to watch
        std::uint64_t serial = 0;
    };

    ~JackPortWatch() {
        if (!client) return;
        bool gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = dead;
        }
        if (gone) heard.closeOnceHeard(client);
        else jack_client_close(client);
    }

    // Full names ("client:port") of the MIDI ports in the server's order: ports
    // that send (to open as inputs) or that receive (outputs). False, with the
    // reason, while no server runs.
    bool portNames(bool senders, std::vector<std::string>& names, std::string& why) {
        std::lock_guard<std::mutex> start(startMutex);
        if (!ensureStarted()) {
            why = "JACK server not running";
            return false;
        }
        const char** found =
            jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, senders ? JackPortIsOutput : JackPortIsInput);
        for (const char** port = found; port && *port; ++port) names.emplace_back(*port);
        if (found) jack_free(found);
        // No list at all may be a server that has just gone, before libjack tells.
        if (!found && !RtMidiPortLayer::jackServerListening()) {
            serverGone();
            letGo();
            why = "JACK server not running";
            return false;
        }
        return true;
    }

    // The port registered under that full name now, or an empty mark.
    Mark mark(const std::string& fullName) {
        std::lock_guard<std::mutex> start(startMutex);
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

    // Runs `open` on the watch's running server, with no client of a gone one left open
    // and no other client of the watch opening meanwhile; else the empty value and why.
    template <class Open>
    auto withServer(Open open, std::string& why) -> decltype(open()) {
        std::lock_guard<std::mutex> start(startMutex);
        if (!ensureStarted()) {
            why = "JACK server not running";
            return {};
        }
        return open();
    }

    // Closes the clients of a server known gone (by the watch or by `othersLost`); opens none.
    void letGoIfGone() {
        std::lock_guard<std::mutex> start(startMutex);
        if (serverKnownGone()) letGo();
    }

    // Called when the watch lets go of a server that is gone, before it opens a
    // client of another; set once, before the first use.
    std::function<void()> onServerGone;
    // Whether another client of the watch's server has seen it go; set once, before the first use.
    std::function<bool()> othersLost;

private:
    // Callbacks run on JACK's notification thread, never with `mutex` held by
    // a thread that waits on the server: the client is used with `startMutex` held.
    bool serverKnownGone() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (dead) return true;
        }
        return othersLost && othersLost();
    }

    bool ensureStarted() {
        if (client && !serverKnownGone()) return true;
        letGo();
        // libjack makes threads even to learn that no server runs: ask cheaply first.
        if (!RtMidiPortLayer::jackServerListening()) return false;
        jack_status_t status{};
        jack_client_t* opened = jack_client_open((std::string(RtMidiPortLayer::kClientName) + "Watch").c_str(),
                                                 JackNoStartServer, &status);
        if (!opened) return false;
        heard.reset();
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

    // Closes the client of a server that is gone, and has every other client of it closed,
    // at once: the next client opened in this process while one of the old is still open
    // has libjack free the old one, and closing it afterwards breaks the new server's clients.
    void letGo() {
        if (client) heard.closeOnceHeard(client);
        client = nullptr;
        if (onServerGone) onServerGone();
    }

    static void onRegistration(jack_port_id_t id, int registered, void* user) {
        uncancellable([&] { static_cast<JackPortWatch*>(user)->registration(id, registered); });
    }

    void registration(jack_port_id_t id, int registered) {
        jack_client_t* current = client;
        jack_port_t* port = current ? jack_port_by_id(current, id) : nullptr;
        if (!port) return;
        const char* name = registered ? jack_port_name(port) : nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        if (registered) {
            serials[port] = Known{nextSerial++, name && RtMidiPortLayer::isOwnPort(name)};
            return;
        }
        auto it = serials.find(port);
        if (it == serials.end()) return;
        if (!it->second.own) ++departed;
        serials.erase(it);
    }

    static void onShutdown(void* user) {
        auto* self = static_cast<JackPortWatch*>(user);
        uncancellable([self] { self->serverGone(); });
        self->heard.note();
    }

    void serverGone() {
        std::lock_guard<std::mutex> lock(mutex);
        if (dead) return;
        dead = true;
        ++departed;
    }

    std::mutex startMutex;
    std::atomic<jack_client_t*> client{nullptr};
    JackShutdownHeard heard;  // of `client`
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

std::string noPortAt(unsigned index, std::size_t count, bool input) {
    return "no MIDI " + std::string(input ? "input" : "output") + " at index " + std::to_string(index) + " (count=" +
           std::to_string(count) + ")";
}

// Opens the index-th port of the object's own enumeration without the service's
// own ports; the empty text on success, else why it failed.
std::string openByIndex(RtMidi& rt, ErrorSink& errors, unsigned index, const std::string& localName, bool input) {
    const auto ports = listPorts(rt);
    if (index >= ports.size()) return noPortAt(index, ports.size(), input);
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

    std::uint64_t droppedMessages() override { return gate->tooLong(); }
    std::uint64_t cutSysEx() override { return gate->cutSysEx(); }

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

// A JACK output that knows when the device it was opened on went away.
class WatchedOutput : public MidiOutputPort {
public:
    WatchedOutput(std::unique_ptr<MidiOutputPort> port, LossCheck loss) : port(std::move(port)), loss(std::move(loss)) {}

    // The port joins a device that comes back under the same name again by itself.
    std::string send(const MidiBytes& message) override { return port->send(message); }
    void close() override { port->close(); }
    // Whether the device went away since it opened, though it may be back (a surface
    // then needs its picture again). The owner serialises this with its sends.
    bool lost() override { return loss.lost(); }
    bool joined() override { return port->joined(); }
    bool copiedInCycle() override { return port->copiedInCycle(); }
    std::uint64_t droppedInCycle() override { return port->droppedInCycle(); }
    MidiOutputPort* inner() const { return port.get(); }

private:
    std::unique_ptr<MidiOutputPort> port;
    LossCheck loss;
};

// A JACK input that copies in the cycle to a watched output's own port.
class WatchedInput : public MidiInputPort {
public:
    explicit WatchedInput(std::unique_ptr<MidiInputPort> port) : port(std::move(port)) {}

    void close() override { port->close(); }
    // Joined to its device now: one that came back was joined again.
    bool knownAlive() override { return port->knownAlive(); }
    bool copyInCycle(MidiOutputPort* out) override {
        auto* watched = dynamic_cast<WatchedOutput*>(out);
        return port->copyInCycle(watched ? watched->inner() : out);
    }
    std::uint64_t droppedMessages() override { return port->droppedMessages(); }
    std::uint64_t cutSysEx() override { return port->cutSysEx(); }

private:
    std::unique_ptr<MidiInputPort> port;
};

}  // namespace

bool RtMidiPortLayer::jackServerListening() {
    // Only the JACK 2 library is known to listen there; any other asks its own way.
    const char* version = jack_get_version_string();
    if (!version || std::strncmp(version, "1.9.", 4) != 0 || std::getenv("JACK_PROMISCUOUS_SERVER")) return true;
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    const std::string path = std::string("/dev/shm/jack_") + (server && *server ? server : "default") + "_" +
                             std::to_string(::geteuid()) + "_0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return true;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // A server takes a connection that says nothing and closes as a check of its presence.
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(fd);
    return answered || (error != ENOENT && error != ECONNREFUSED);
}

// libjack writes its messages to standard error unless told otherwise.
void jackMessage(const char* text) {
    uncancellable([text] { Poco::Logger::get("MidiPorts").debug(std::string("JACK: ") + text); });
}

struct RtMidiPortLayer::Impl {
    explicit Impl(Api choice) {
        static std::once_flag quiet;
        std::call_once(quiet, [] {
            jack_set_error_function(&jackMessage);
            jack_set_info_function(&jackMessage);
        });
        if (choice == Api::automatic) choice = Poco::File("/dev/snd/seq").exists() ? Api::alsa : Api::jack;
        api = choice == Api::alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
        watch->onServerGone = [this] { dropCarrier(); };
        watch->othersLost = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return carrier && carrier->lost();
        };
        // Clients opened elsewhere in this process (test devices) come after ours of a gone server are closed.
        if (jack())
            gate = JackClientGate::enlist([watch = std::weak_ptr<JackPortWatch>(watch)] {
                if (auto held = watch.lock()) held->letGoIfGone();
            });
    }

    // The carrying client of a server that is gone lets go of it at once, though
    // ports opened on it may still be held.
    void dropCarrier() {
        std::shared_ptr<JackMidiClient> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = std::move(carrier);
        }
        if (old) old->abandon();
    }

    RtMidi::Api api;
    Poco::Logger& log = Poco::Logger::get("MidiPorts");
    // JACK: lists the ports and watches them go; its client is made on first use.
    std::shared_ptr<JackPortWatch> watch = std::make_shared<JackPortWatch>();

    std::mutex mutex;  // RtMidi objects are not thread-safe; the observers are shared
    ErrorSink errors;
    std::unique_ptr<RtMidiIn> inObserver;
    std::unique_ptr<RtMidiOut> outObserver;
    // JACK: one client carries every port the service opens. Remade after its
    // server went away; ports keep the client they were opened on.
    std::shared_ptr<JackMidiClient> carrier;
    bool available = true;
    // Last, so it goes first: its hook reaches the watch and the carrier.
    std::shared_ptr<void> gate;

    bool jack() const { return api == RtMidi::UNIX_JACK; }

    void noteAvailability(bool ok, const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok == available) return;
        available = ok;
        if (!ok) log.warning("no MIDI system (" + why + ") -- no MIDI ports");
        else log.information("MIDI system available");
    }

    // The carrying client of the running server, or null with the reason.
    std::shared_ptr<JackMidiClient> currentCarrier(std::string& why) {
        // A lost carrier has the watch let go of both first: its client is of the same gone server.
        return watch->withServer(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                if (!carrier) carrier = JackMidiClient::open(kClientName, why);
                return carrier;
            },
            why);
    }

    // Full names of the JACK MIDI ports but the service's own, in the server's order:
    // sources for inputs, sinks for outputs.
    std::vector<std::string> jackPorts(bool inputs, bool* running = nullptr) {
        std::vector<std::string> ports;
        std::string why;
        const bool up = watch->portNames(inputs, ports, why);
        noteAvailability(up, why);
        if (running) *running = up;
        std::erase_if(ports, [](const std::string& name) { return isOwnPort(name); });
        return ports;
    }

    std::vector<std::string> jackNames(bool inputs) {
        std::vector<std::string> names;
        for (const auto& port : jackPorts(inputs)) names.push_back(stableName(port, true));
        return names;
    }

    // The peer port at that index, marked for the watch, and the carrying client.
    std::shared_ptr<JackMidiClient> jackPeer(unsigned index, bool input, std::string& peer, JackPortWatch::Mark& mark,
                                             std::string& error) {
        bool up = false;
        const auto ports = jackPorts(input, &up);
        if (!up) {
            error = "JACK server not running";
            return nullptr;
        }
        if (index >= ports.size()) {
            error = noPortAt(index, ports.size(), input);
            return nullptr;
        }
        peer = ports[index];
        // Before the port opens, so that its departure is counted.
        mark = watch->mark(peer);
        return currentCarrier(error);
    }

    template <class Observer>
    std::vector<std::string> names(std::unique_ptr<Observer>& observer) {
        std::vector<std::string> result;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(mutex);
            try {
                if (!observer) {
                    observer = std::make_unique<Observer>(api, kClientName);
                    observer->setErrorCallback(&ErrorSink::record, &errors);
                }
                errors.take();
                for (auto& port : listPorts(*observer)) result.push_back(stableName(port.raw, false));
                error = errors.take();
            } catch (const std::exception& e) {
                observer.reset();
                error = e.what();
                result.clear();
            }
        }
        noteAvailability(error.empty() || !result.empty(), error);
        return result;
    }
};

RtMidiPortLayer::RtMidiPortLayer(Api api) : impl(std::make_unique<Impl>(api)) {}
RtMidiPortLayer::~RtMidiPortLayer() = default;

std::vector<std::string> RtMidiPortLayer::inputNames() {
    return impl->jack() ? impl->jackNames(true) : impl->names(impl->inObserver);
}
std::vector<std::string> RtMidiPortLayer::outputNames() {
    return impl->jack() ? impl->jackNames(false) : impl->names(impl->outObserver);
}

MidiPortLayer::Opened<MidiInputPort> RtMidiPortLayer::openInput(unsigned index, const std::string& localName,
                                                                InputHandler handler) {
    if (impl->jack()) {
        std::string peer, error;
        JackPortWatch::Mark mark;
        auto client = impl->jackPeer(index, true, peer, mark, error);
        if (!client) return {nullptr, error};
        auto opened = client->openInput(peer, localName, std::move(handler));
        if (!opened.port) return opened;
        return {std::make_unique<WatchedInput>(std::move(opened.port)), {}};
    }
    auto input = std::make_unique<RtInput>(impl->api, std::move(handler));
    if (auto error = openByIndex(*input->rt, input->errors, index, localName, true); !error.empty())
        return {nullptr, error};
    return {std::move(input), {}};
}

MidiPortLayer::Opened<MidiOutputPort> RtMidiPortLayer::openOutput(unsigned index, const std::string& localName) {
    if (impl->jack()) {
        std::string peer, error;
        JackPortWatch::Mark mark;
        auto client = impl->jackPeer(index, false, peer, mark, error);
        if (!client) return {nullptr, error};
        auto opened = client->openOutput(peer, localName);
        if (!opened.port) return opened;
        return {std::make_unique<WatchedOutput>(std::move(opened.port), LossCheck(impl->watch, mark)), {}};
    }
    auto output = std::make_unique<RtOutput>(impl->api);
    if (auto error = openByIndex(*output->rt, output->errors, index, localName, false); !error.empty())
        return {nullptr, error};
    return {std::move(output), {}};
}

std::string RtMidiPortLayer::stableName(const std::string& rawName, bool jack) {
    if (jack) {
        const auto colon = rawName.find(':');
        return colon == std::string::npos ? rawName : rawName.substr(colon + 1);
    }
    // ALSA's " client:port" numbers at the end go.
    const auto blank = rawName.rfind(' ');
    if (blank == std::string::npos) return rawName;
    const std::string numbers = rawName.substr(blank + 1);
    const auto colon = numbers.find(':');
    const auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (colon == std::string::npos || !digits(numbers.substr(0, colon)) || !digits(numbers.substr(colon + 1)))
        return rawName;
    return rawName.substr(0, blank);
}

bool RtMidiPortLayer::isOwnPort(const std::string& rawName) { return rawName.rfind(kClientName, 0) == 0; }

std::uint64_t RtMidiPortLayer::departures() { return impl->jack() ? impl->watch->departures() : 0; }
