#pragma once

#include "core/Clock.h"
#include "core/MidiSendTarget.h"
#include "midi/MidiSurface.h"
#include "midi/ports/MidiPortLayer.h"
#include "midi/ports/OutputDrops.h"

#include <Poco/Logger.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class MidiEventBus;

class MidiUsb;
class MidiIoWorker;

// Moves MIDI between endpoints addressed by port index: USB ports (0 to 255),
// RTP-MIDI virtual ports (256 and above) and the surface drivers on them.
class MidiRouter {
public:
    static constexpr int kFirstVirtualPort = 256;
    static constexpr const char* kOutputClientPort = "QuorMidi-Route";

    explicit MidiRouter(std::shared_ptr<MidiPortLayer> ports = midiPortLayer());
    ~MidiRouter();
    MidiRouter(const MidiRouter&) = delete;
    MidiRouter& operator=(const MidiRouter&) = delete;

    void start();
    void stop();

    // Set once at start-up, before any input is routed.
    void setUsb(MidiUsb* endpoint);
    void setSendTargets(std::vector<MidiSendTarget*> targets);
    // Where what the router itself sends (a surface's fader positions to its route
    // partner) is shown as sent; none by default.
    void setEventBus(MidiEventBus* eventBus) { bus.store(eventBus); }
    void setIconControl(std::shared_ptr<MidiSurface> driver, int port);

    void setRoute(int a, int b);
    void _setRouteAsync(int a, int b, MidiIoWorker& worker);
    void clearRoute(int port);
    std::vector<std::pair<int, int>> getRoutes();

    void setMotorFaderEcho(int port, bool on);
    void _setMotorFaderEchoAsync(int port, bool on, MidiIoWorker& worker);
    bool motorFaderEchoEnabled(int port);

    void routeUsb(int port, const std::vector<unsigned char>& message);
    void routeFromVirt(int port, const std::vector<unsigned char>& message);
    void forwardToPort(int port, const std::vector<unsigned char>& message);

    // Routes and echo by endpoint name ("rtp": a peer's session name; any other
    // kind: a USB port's base name), resolved to port indices again on every
    // resynchronisation so they follow devices and peers.
    struct NamedRoute {
        std::string kindA;
        std::string nameA;
        std::string kindB;
        std::string nameB;
        bool operator==(const NamedRoute&) const = default;
    };
    struct NamedEcho {
        std::string kind;
        std::string name;
        bool operator==(const NamedEcho&) const = default;
    };

    void setNamedRoute(const NamedRoute& route);
    void clearNamedRoute(const std::string& kind, const std::string& name);
    std::vector<NamedRoute> getNamedRoutes();
    void resyncNamedRoutes();
    void resyncNamedRoutesAsync(MidiIoWorker& worker);

    void setNamedMotorFaderEcho(const NamedEcho& echo, bool on);
    void resyncMotorFaderEcho();
    void resyncMotorFaderEchoAsync(MidiIoWorker& worker);
    std::vector<NamedEcho> getNamedMotorFaderEcho();

    // The USB name of the first rtp <-> usb named route whose USB port is present.
    std::string preferredRtpName();

    // A peer named `name` has taken RTP virtual port `port`. Routes the port
    // had for a peer of another name do not pass to it: they are cleared, and
    // the named routes and echoes are resolved again at once, so what names the
    // peer is bound before its first message is routed.
    void rtpPeerArrived(int port, const std::string& name);
    // The peer named `name` has left `port`: what named it lets go at once.
    void rtpPeerLeft(int port, const std::string& name);

    void startScan();
    int scanResult();

    // USB outputs opened ahead of use.
    void preOpenUsbOutput(int port);
    void mapPortOut(int inIndex, int outIndex);
    void releasePreOpenedOutput(int port);
    std::string outputError(int port);
    // Messages to the port's output dropped for want of room there, since start, with
    // those of the surface driver attached to the port now.
    std::uint64_t droppedMessages(int port);
    void retryFailedOutputsAsync(MidiIoWorker& worker);
    bool hasPreOpenedOutput(int port);
    std::set<int> failedOutputPorts();

private:
    // The output a USB port was resolved to, with the name it had then, so a
    // device that moved or vanished is noticed.
    struct OutBinding {
        int index = -1;
        std::string name;  // empty: not known yet
    };
    struct PreOpened {
        std::unique_ptr<MidiOutputPort> port;
        std::string inName;  // the input's name when the output was opened
    };

    void _preOpenUsbOutput(int port);
    void _deliver(int port, const std::vector<unsigned char>& message);
    // Points each USB input of a plain USB-to-USB route at its partner's output so the
    // platform copies in its own cycle; withdraws every other copy before it returns.
    void _publishCopies();
    bool _copiedInCycle(int port);
    void _syncSurfaceToController(int port, const std::shared_ptr<MidiSurface>& driver);
    void _replaceRouteLocked(int a, int b);
    bool _switchEcho(int port, bool on);  // true when the port now needs its USB output
    int _partnerLocked(int port) const;
    std::shared_ptr<MidiSurface> _surfaceLocked(int port) const;
    bool _needsOutputLocked(int port) const;
    // Records the failure; the output it takes out of use is the caller's to close once unlocked.
    [[nodiscard]] std::unique_ptr<MidiOutputPort> _failOutputLocked(int port, const std::string& text);
    [[nodiscard]] std::unique_ptr<MidiOutputPort> _takeOutputLocked(int port);
    void _countDropLocked(int port, const std::string& why);
    void _closeAllOutputs();
    std::vector<std::string> _inputNames();

    int _resolveUsbPortByName(const std::string& name);
    int _resolveRtpPortByName(const std::string& name);
    int _resolveEndpoint(const std::string& kind, const std::string& name);
    void _closeAndReopenRtpAs(int port, const std::string& name);
    // Tells the endpoints which session names the routes give, so they take back the others.
    void _retainRouteNames(const std::vector<NamedRoute>& named);
    // Null worker: open outputs on the calling thread.
    void _resyncNamedRoutes(MidiIoWorker* worker);
    void _resyncMotorFaderEcho(MidiIoWorker* worker);
    void _clearRoutePair(int a, int b);

    MidiUsb* usb = nullptr;
    std::shared_ptr<MidiPortLayer> ports;

    std::map<int, std::shared_ptr<MidiSurface>> surfaces;
    std::mutex mutex;
    std::atomic<bool> scanning{false};
    std::atomic<int> scanResultPort{-1};
    std::vector<MidiSendTarget*> sendTargets;
    std::atomic<MidiEventBus*> bus{nullptr};
    std::vector<std::pair<int, int>> routes;
    std::set<int> echoPorts;
    std::vector<NamedRoute> namedRoutes;
    // What each named route resolved to at the last resynchronisation.
    std::vector<std::pair<int, int>> resolvedNamed;
    // The peer name each RTP port of those routes was resolved for.
    std::map<int, std::string> resolvedPeerNames;
    std::vector<NamedEcho> namedEchoes;

    std::map<int, OutBinding> portOut;
    std::map<int, PreOpened> preOpened;
    std::map<int, std::string> outputErrors;
    std::map<int, OutputDrops> outputDrops;
    std::set<int> failedOutputs;
    std::mutex outputMutex;
    std::mutex openMutex;
    std::mutex copyMutex;                    // taken before every other lock of the router
    // One resolution at a time: an arrival must not be undone by a pass that read the peers before it.
    std::mutex resyncMutex;
    std::map<int, MidiOutputPort*> copying;  // input port -> the output it copies to; only compared

    // Whether the router still takes the endpoint's calls, which may outlive it.
    struct Presence {
        std::mutex mutex;
        MidiRouter* router = nullptr;
    };
    std::shared_ptr<Presence> presence = std::make_shared<Presence>();

    Poco::Logger& logger;
};
