#pragma once

#include "support/WaitUntil.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ember/GlowCodec.h"

// A small Ember+ provider on 127.0.0.1 built from our own codec, for unit tests of the
// client. It answers GetDirectory with qualified elements, records subscriptions and
// sets, echoes set values back, and can be told to stay silent or drop the connection.
class EmberTestProvider {
public:
    using Path = std::vector<int>;

    EmberTestProvider();
    ~EmberTestProvider();

    int port() const { return listenPort; }

    void addNode(const Path& path, const std::string& identifier);
    // What a parameter declares beside its value.
    struct Traits {
        std::optional<std::int64_t> factor;
        std::optional<GlowValue> minimum;
        std::optional<GlowValue> maximum;
        std::string formula;
    };
    void addParam(const Path& path, const std::string& identifier, const GlowValue& value, const Traits& traits = {});
    // An element that holds no channel part: a matrix, function or template (its qualified
    // Glow tag), answered as a qualified element of that kind.
    void addOther(const Path& path, std::uint32_t qualifiedTag, const std::string& identifier);
    // A tree of channels under node 1: channel n is node 1.n with label, fader, on and pfl.
    // Integer faders count hundredths of a dB (factor 100).
    void addChannels(int count, bool integerFaders);
    // Each GetDirectory is answered child by child, one message each, in a shuffled order,
    // up to `maxGapMs` apart.
    void setOneChildPerMessage(int maxGapMs);

    void remove(const Path& path);  // the element and everything below it
    // Reports the node with its children, as a provider does when one was added.
    void announce(const Path& node);
    // Reports the parameter online or offline.
    void setOnline(const Path& path, bool online);
    void setSilent(bool silent);                              // no GetDirectory answered
    void setMute(bool mute);                                  // reads, answers nothing at all
    void setKeepAliveSilent(bool silent);                     // answers all but keep-alives
    void setHold(bool hold);                                  // reads nothing until released
    bool holding() const;  // a connection is served and its reading has stopped for the hold
    void setSilentPath(const Path& path);                     // this node's GetDirectory is not answered
    void setChunk(std::size_t bytes);                         // split replies into packets of this size
    void setValue(const Path& path, const GlowValue& value);  // change and report to the client
    // Several changes reported as separate Glow messages inside one S101 packet.
    void setValuesInOnePacket(const std::vector<std::pair<Path, GlowValue>>& changes);
    void dropConnection();
    void setDropOnSubscribe(bool drop);  // close the connection when a Subscribe arrives
    void sendRaw(const std::vector<std::uint8_t>& bytes);  // put bytes on the wire as they are

    std::optional<GlowValue> lastSet(const Path& path) const;
    // Every value set at `path`, in the order they came, with when each was read.
    std::vector<std::pair<std::chrono::steady_clock::time_point, GlowValue>> setsAt(const Path& path) const;
    std::vector<Path> subscriptions() const;
    int connections() const;
    int keepAliveRequests() const;
    int directoryRequests() const;  // GetDirectory commands received, answered or not
    // Waits up to the timeout for the condition, checked whenever the provider changes.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWaitDeadline) const;

    static GlowValue integer(std::int64_t v);
    static GlowValue real(double v);
    static GlowValue boolean(bool v);
    static GlowValue text(const std::string& v);

private:
    struct Entry {
        std::string identifier;
        bool parameter = false;
        GlowValue value;
        Traits traits;
        std::uint32_t otherTag = 0;  // a matrix, function or template
    };

    void run();
    void serve(Poco::Net::StreamSocket& socket);
    void handle(const BerNode& root, std::vector<std::vector<std::uint8_t>>& replies);
    std::vector<std::uint8_t> element(const Path& path, bool withChildren) const;
    std::vector<Path> childrenOf(const Path& path) const;
    void tricklePerChild(std::vector<std::vector<std::uint8_t>> children);
    void send(Poco::Net::StreamSocket& socket, const std::vector<std::uint8_t>& glow);
    void changed();

    Poco::Net::ServerSocket server;
    int listenPort = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> dropRequested{false};

    mutable std::mutex lock;
    mutable std::condition_variable cv;
    std::map<Path, Entry> tree;
    bool silent = false;
    bool keepAliveSilent = false;
    bool mute = false;
    bool hold = false;
    bool holdingNow = false;
    std::set<Path> silentPaths;
    std::size_t chunk = 0;
    int oneChildGapMs = -1;  // below 0: a node's children come in one message
    unsigned shuffleSeed = 1;
    // Replies of the one-child mode, each with the pause before it.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> trickle;
    bool dropOnSubscribe = false;
    std::map<Path, GlowValue> sets;
    std::map<Path, std::vector<std::pair<std::chrono::steady_clock::time_point, GlowValue>>> setLog;
    std::vector<Path> subscribed;
    std::vector<std::vector<std::uint8_t>> pushes;
    int accepted = 0;
    int keepAlives = 0;
    int directories = 0;
    std::vector<std::vector<std::uint8_t>> raw;
};
