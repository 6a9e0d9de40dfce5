#include "midi/ports/RtMidiPortLayer.h"

#include "midi/ports/JackMidiClient.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// GCC 12 reports false "maybe uninitialized" warnings inside <regex> under sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

    std::mutex mutex;  // RtMidi objects are not thread-safe; the observers are shared
    ErrorSink errors;
    std::unique_ptr<RtMidiIn> inObserver;
    std::unique_ptr<RtMidiOut> outObserver;
    // JACK: one client lists the ports and carries every port the service opens.
    // Remade after its server went away; ports keep the client they were opened on.
    std::shared_ptr<JackMidiClient> jackClient;
    bool available = true;

    bool jack() const { return api == RtMidi::UNIX_JACK; }

    void noteAvailability(bool ok, const std::string& why) {
        if (ok == available) return;
        available = ok;
        if (!ok) log.warning("no MIDI system (" + why + ") -- no MIDI ports");
        else log.information("MIDI system available");
    }

    // The client of the running server, or null. The lock is not held while the
    // client is used: it may wait for the server, whose cycle may list ports.
    std::shared_ptr<JackMidiClient> currentJackClient() {
        std::lock_guard<std::mutex> lock(mutex);
        if (jackClient && jackClient->lost()) jackClient.reset();
        std::string why = "JACK server not running";
        // libjack makes threads even to learn that no server runs: ask cheaply first.
        if (!jackClient && jackServerListening()) jackClient = JackMidiClient::open(kClientName, why);
        noteAvailability(jackClient != nullptr, why);
        return jackClient;
    }

    // Full names of the JACK MIDI ports but the service's own, in the server's order:
    // sources for inputs, sinks for outputs.
    std::vector<std::string> jackPorts(JackMidiClient& client, bool inputs) {
        std::vector<std::string> ports = client.portNames(inputs);
        std::erase_if(ports, [](const std::string& name) { return isOwnPort(name); });
        return ports;
    }

    std::vector<std::string> jackNames(bool inputs) {
        std::vector<std::string> names;
        if (auto client = currentJackClient())
            for (const auto& port : jackPorts(*client, inputs)) names.push_back(stableName(port, true));
        return names;
    }

    template <class Port, class Open>
    MidiPortLayer::Opened<Port> openJack(unsigned index, bool input, Open open) {
        auto client = currentJackClient();
        if (!client) return {nullptr, "JACK server not running"};
        const auto ports = jackPorts(*client, input);
        if (index >= ports.size())
            return {nullptr, "no MIDI " + std::string(input ? "input" : "output") + " at index " +
                                 std::to_string(index) + " (count=" + std::to_string(ports.size()) + ")"};
        return open(*client, ports[index]);
    }

    template <class Observer>
    std::vector<std::string> names(std::unique_ptr<Observer>& observer) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        try {
            if (!observer) {
                observer = std::make_unique<Observer>(api, kClientName);
                observer->setErrorCallback(&ErrorSink::record, &errors);
            }
            errors.take();
            for (auto& port : listPorts(*observer)) result.push_back(stableName(port.raw, false));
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

std::vector<std::string> RtMidiPortLayer::inputNames() {
    return impl->jack() ? impl->jackNames(true) : impl->names(impl->inObserver);
}
std::vector<std::string> RtMidiPortLayer::outputNames() {
    return impl->jack() ? impl->jackNames(false) : impl->names(impl->outObserver);
}

MidiPortLayer::Opened<MidiInputPort> RtMidiPortLayer::openInput(unsigned index, const std::string& localName,
                                                                InputHandler handler) {
    if (impl->jack())
        return impl->openJack<MidiInputPort>(index, true, [&](JackMidiClient& client, const std::string& peer) {
            return client.openInput(peer, localName, std::move(handler));
        });
    auto input = std::make_unique<RtInput>(impl->api, std::move(handler));
    if (auto error = openByIndex(*input->rt, input->errors, index, localName, "input"); !error.empty()) return {nullptr, error};
    return {std::move(input), {}};
}

MidiPortLayer::Opened<MidiOutputPort> RtMidiPortLayer::openOutput(unsigned index, const std::string& localName) {
    if (impl->jack())
        return impl->openJack<MidiOutputPort>(index, false, [&](JackMidiClient& client, const std::string& peer) {
            return client.openOutput(peer, localName);
        });
    auto output = std::make_unique<RtOutput>(impl->api);
    if (auto error = openByIndex(*output->rt, output->errors, index, localName, "output"); !error.empty()) return {nullptr, error};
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
