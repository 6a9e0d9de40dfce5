/*
 * Runs an Ember+ provider on a loopback port for client tests, serving one connection at a time,
 * with its element tree held in a map keyed by path. Test-thread calls change the tree, queue
 * pushes or raw bytes, and flip behaviour flags, all under one mutex. The thread started by the
 * constructor accepts a connection; serve then flushes queued output, reads S101 frames, answers
 * keep-alives and passes each decoded Glow root to handle, which records commands and sets and
 * collects replies. Replies are sent only after the lock is released, because send takes the lock
 * itself. Getters read counters under the lock, and waitUntil rechecks them when changed() wakes
 * it.
 */
#include "support/EmberTestProvider.h"

#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <random>

#include "ember/BerEncoder.h"
#include "ember/S101Codec.h"

using E = BerEncoder;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Narrows each path number to the 32-bit form the relative-OID encoder takes.
std::vector<std::int32_t> toOid(const std::vector<int>& p) { return std::vector<std::int32_t>(p.begin(), p.end()); }

// Encodes a value by its type; any other type gives no bytes, which qualifiedParameter treats as
// no value at all.
Bytes valueBytes(const GlowValue& v) {
    switch (v.type) {
        case GlowValue::Integer:
            return E::integer(v.integer);
        case GlowValue::Real:
            return E::real(v.real);
        case GlowValue::Boolean:
            return E::boolean(v.boolean);
        case GlowValue::String:
            return E::utf8(v.text);
        default:
            return {};
    }
}

// Context 0 holds the relative OID of the path and context 1 a set of the given contents. A null
// identifier with no traits gives a value-only message, the form used to report changes; with
// both, it gives the full description used in directory answers.
Bytes qualifiedParameter(const std::vector<int>& path, const std::string* identifier, const GlowValue& value,
                         const EmberTestProvider::Traits* traits = nullptr) {
    Bytes set;
    if (identifier) set = E::context(0, E::utf8(*identifier));
    const Bytes v = valueBytes(value);
    // An empty encoding leaves context 2 out, so the message carries no value rather than an empty
    // one.
    if (!v.empty()) appendBytes(set, E::context(2, v));
    // Each trait is written only when present; an empty formula counts as absent.
    if (traits) {
        if (traits->minimum) appendBytes(set, E::context(3, valueBytes(*traits->minimum)));
        if (traits->maximum) appendBytes(set, E::context(4, valueBytes(*traits->maximum)));
        if (traits->factor) appendBytes(set, E::context(8, E::integer(*traits->factor)));
        if (!traits->formula.empty()) appendBytes(set, E::context(10, E::utf8(traits->formula)));
    }
    Bytes body = E::context(0, E::relativeOid(toOid(path)));
    appendBytes(body, E::context(1, E::set(set)));
    return E::application(GlowCodec::kQualifiedParameter, body);
}

}  // namespace

GlowValue EmberTestProvider::integer(std::int64_t v) {
    GlowValue g;
    g.type = GlowValue::Integer;
    g.integer = v;
    return g;
}
GlowValue EmberTestProvider::real(double v) {
    GlowValue g;
    g.type = GlowValue::Real;
    g.real = v;
    return g;
}
GlowValue EmberTestProvider::boolean(bool v) {
    GlowValue g;
    g.type = GlowValue::Boolean;
    g.boolean = v;
    return g;
}
GlowValue EmberTestProvider::text(const std::string& v) {
    GlowValue g;
    g.type = GlowValue::String;
    g.text = v;
    return g;
}

// Port 0 lets the system pick a free loopback port, which is read back before the thread starts so
// port() is valid as soon as construction returns.
EmberTestProvider::EmberTestProvider() : server(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    listenPort = server.address().port();
    thread = std::thread(&EmberTestProvider::run, this);
}

// The thread sees the flag within one poll slice (20 ms while idle, 10 ms while serving), but
// trickled replies being sent make the join wait out their pauses first.
EmberTestProvider::~EmberTestProvider() {
    stopping = true;
    thread.join();
}

// Replaces any entry already at the path, a parameter included, and leaves entries below it in
// place.
void EmberTestProvider::addNode(const Path& path, const std::string& identifier) {
    std::lock_guard<std::mutex> g(lock);
    tree[path] = Entry{identifier, false, {}, {}};
}

void EmberTestProvider::addParam(const Path& path, const std::string& identifier, const GlowValue& value,
                                 const Traits& traits) {
    std::lock_guard<std::mutex> g(lock);
    tree[path] = Entry{identifier, true, value, traits};
}

void EmberTestProvider::addOther(const Path& path, std::uint32_t qualifiedTag, const std::string& identifier) {
    std::lock_guard<std::mutex> g(lock);
    tree[path] = Entry{identifier, false, {}, {}, qualifiedTag};
}

// Paths sort lexicographically, so the path and everything below it form one run starting at
// lower_bound. Removing {1,2} erases {1,2} and {1,2,1} and stops at {1,3}; {1,20} is untouched
// because the comparison goes number by number. An empty path removes the whole tree.
void EmberTestProvider::remove(const Path& path) {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = tree.lower_bound(path); it != tree.end() && it->first.size() >= path.size() &&
                                           std::equal(path.begin(), path.end(), it->first.begin());)
        it = tree.erase(it);
}

// Queued, not sent: serve flushes pushes at the top of its next loop, and pushes queued with no
// client connected go to the next client to connect.
void EmberTestProvider::announce(const Path& node) {
    std::lock_guard<std::mutex> g(lock);
    pushes.push_back(GlowCodec::root({element(node, true)}));
}

void EmberTestProvider::setOnline(const Path& path, bool online) {
    std::lock_guard<std::mutex> g(lock);
    // Only context 9 is set, so the message changes online state without repeating identifier or
    // value.
    Bytes set = E::context(9, E::boolean(online));
    Bytes body = E::context(0, E::relativeOid(toOid(path)));
    appendBytes(body, E::context(1, E::set(set)));
    pushes.push_back(GlowCodec::root({E::application(GlowCodec::kQualifiedParameter, body)}));
}

void EmberTestProvider::setOneChildPerMessage(int maxGapMs) {
    std::lock_guard<std::mutex> g(lock);
    oneChildGapMs = maxGapMs;
}

// Channel n's integer fader is -100·n with factor 100 (channel 3 reads -300, -3.00 dB); real
// faders are -1.5·n, -4.5 for channel 3. Odd channels start on, and pfl starts off everywhere.
void EmberTestProvider::addChannels(int count, bool integerFaders) {
    addNode({1}, "mixer");
    for (int n = 1; n <= count; ++n) {
        addNode({1, n}, "ch" + std::to_string(n));
        addParam({1, n, 1}, "label", text("Input " + std::to_string(n)));
        if (integerFaders)
            addParam({1, n, 2}, "fader", integer(-100 * n), Traits{100, {}, {}, {}});
        else
            addParam({1, n, 2}, "fader", real(-1.5 * n));
        addParam({1, n, 3}, "on", boolean(n % 2 == 1));
        addParam({1, n, 4}, "pfl", boolean(false));
    }
}

void EmberTestProvider::setHold(bool h) {
    std::lock_guard<std::mutex> g(lock);
    hold = h;
}

// Reports what serve last saw, not the flag: it turns true only once the serving loop has taken
// the hold, so a test can know reading has actually stopped.
bool EmberTestProvider::holding() const {
    std::lock_guard<std::mutex> g(lock);
    return holdingNow;
}

void EmberTestProvider::setKeepAliveSilent(bool silent) {
    std::lock_guard<std::mutex> g(lock);
    keepAliveSilent = silent;
}

void EmberTestProvider::setMute(bool m) {
    std::lock_guard<std::mutex> g(lock);
    mute = m;
}

void EmberTestProvider::setSilent(bool s) {
    std::lock_guard<std::mutex> g(lock);
    silent = s;
}

void EmberTestProvider::setSilentPath(const Path& path) {
    std::lock_guard<std::mutex> g(lock);
    silentPaths.insert(path);
}

void EmberTestProvider::setChunk(std::size_t bytes) {
    std::lock_guard<std::mutex> g(lock);
    chunk = bytes;
}

// A path not in the tree gets a default non-parameter entry here, which holds the value but is
// described as a node in directory answers.
void EmberTestProvider::setValue(const Path& path, const GlowValue& value) {
    std::lock_guard<std::mutex> g(lock);
    tree[path].value = value;
    pushes.push_back(GlowCodec::root({qualifiedParameter(path, nullptr, value)}));
}

// Each change is its own Glow root, but the roots are joined into one queued buffer, so send
// frames them together.
void EmberTestProvider::setValuesInOnePacket(const std::vector<std::pair<Path, GlowValue>>& changes) {
    std::lock_guard<std::mutex> g(lock);
    Bytes joined;
    for (const auto& [path, value] : changes) {
        tree[path].value = value;
        appendBytes(joined, GlowCodec::root({qualifiedParameter(path, nullptr, value)}));
    }
    pushes.push_back(std::move(joined));
}

// Atomic and unlocked; serve checks it once per loop. run clears it on the next accept, so a drop
// asked for while no client is connected is forgotten.
void EmberTestProvider::dropConnection() { dropRequested = true; }

void EmberTestProvider::sendRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> g(lock);
    raw.push_back(bytes);
}

void EmberTestProvider::setDropOnSubscribe(bool drop) {
    std::lock_guard<std::mutex> g(lock);
    dropOnSubscribe = drop;
}

std::optional<GlowValue> EmberTestProvider::lastSet(const Path& path) const {
    std::lock_guard<std::mutex> g(lock);
    auto it = sets.find(path);
    if (it == sets.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::chrono::steady_clock::time_point, GlowValue>> EmberTestProvider::setsAt(
    const Path& path) const {
    std::lock_guard<std::mutex> g(lock);
    auto it = setLog.find(path);
    if (it == setLog.end()) return {};
    return it->second;
}

std::vector<EmberTestProvider::Path> EmberTestProvider::subscriptions() const {
    std::lock_guard<std::mutex> g(lock);
    return subscribed;
}

int EmberTestProvider::connections() const {
    std::lock_guard<std::mutex> g(lock);
    return accepted;
}

int EmberTestProvider::keepAliveRequests() const {
    std::lock_guard<std::mutex> g(lock);
    return keepAlives;
}

int EmberTestProvider::directoryRequests() const {
    std::lock_guard<std::mutex> g(lock);
    return directories;
}

// The condition runs without the lock, since it usually calls the locked getters and the mutex is
// not recursive. A notification that lands between the check and the wait is missed, so each wait
// is capped at 10 ms and the condition rechecked.
bool EmberTestProvider::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> g(lock);
        cv.wait_for(g, std::chrono::milliseconds(10));
    }
    return true;
}

void EmberTestProvider::changed() { cv.notify_all(); }

void EmberTestProvider::run() {
    while (!stopping) {
        // The 20 ms poll keeps accept from blocking, so the stop flag is seen while no client
        // connects; the next client is accepted only after serve returns.
        if (!server.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
        Poco::Net::StreamSocket socket = server.acceptConnection();
        // Each answer goes out as it is written, not held for an acknowledgement of the one before.
        socket.setNoDelay(true);
        {
            std::lock_guard<std::mutex> g(lock);
            ++accepted;
        }
        changed();
        // A drop asked for on an earlier connection must not end this one at once.
        dropRequested = false;
        // An exception from the socket or decoding ends only this connection; the provider goes on
        // accepting.
        try {
            serve(socket);
        } catch (...) {
        }
        try {
            socket.close();
        } catch (...) {
        }
    }
}

void EmberTestProvider::serve(Poco::Net::StreamSocket& socket) {
    S101Decoder frames;
    EmberMessageReader messages;
    std::uint8_t buf[4096];
    // Each pass flushes queued output first, so pushes and raw bytes go out even while reading is
    // held or the client sends nothing.
    while (!stopping && !dropRequested) {
        std::vector<Bytes> pending;
        std::vector<Bytes> wire;
        {
            std::lock_guard<std::mutex> g(lock);
            pending.swap(pushes);
            wire.swap(raw);
        }
        for (const auto& p : pending) send(socket, p);
        // Raw bytes skip S101 framing and chunking.
        for (const auto& w : wire) socket.sendBytes(w.data(), static_cast<int>(w.size()));
        bool held;
        {
            std::lock_guard<std::mutex> g(lock);
            held = hold;
            holdingNow = hold;
        }
        // While held, nothing is read and keep-alives go unanswered, but queued pushes still go
        // out.
        if (held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (!socket.poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ)) continue;
        const int n = socket.receiveBytes(buf, sizeof buf);
        // Zero or an error means the client closed; serve returns and run closes the socket.
        if (n <= 0) return;
        S101Decoder::Output framed;
        frames.feed(buf, static_cast<std::size_t>(n), framed);
        EmberMessageReader::Output decoded;
        for (const auto& packet : framed.packets) messages.onPacket(packet, decoded);
        {
            std::lock_guard<std::mutex> g(lock);
            // Muted, the decoded roots are dropped unhandled (no sets recorded, no replies) and
            // only keep-alive requests are counted.
            if (mute) {
                keepAlives += decoded.keepAliveRequests;
                changed();
                continue;
            }
        }
        bool answersKeepAlive;
        {
            std::lock_guard<std::mutex> g(lock);
            answersKeepAlive = !keepAliveSilent;
        }
        // Keep-alive responses go out before any Glow reply to the same read.
        for (int i = 0; answersKeepAlive && i < decoded.keepAliveRequests; ++i) {
            const auto ka = S101Codec::keepAliveFrame(S101Codec::kKeepAliveResponse);
            socket.sendBytes(ka.data(), static_cast<int>(ka.size()));
        }
        std::vector<Bytes> replies;
        {
            std::lock_guard<std::mutex> g(lock);
            keepAlives += decoded.keepAliveRequests;
            for (const auto& root : decoded.roots) handle(root, replies);
        }
        changed();
        for (const auto& r : replies) send(socket, r);
        std::vector<std::pair<int, Bytes>> slow;
        {
            std::lock_guard<std::mutex> g(lock);
            slow.swap(trickle);
        }
        // Trickled children are sent from this thread with their pauses, so nothing is read from
        // the client until all of them are out.
        for (const auto& [gapMs, r] : slow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            send(socket, r);
        }
    }
}

void EmberTestProvider::send(Poco::Net::StreamSocket& socket, const Bytes& glow) {
    std::size_t c;
    {
        std::lock_guard<std::mutex> g(lock);
        c = chunk;
    }
    for (const auto& frame : S101Codec::wrapInS101Packets(glow, c))
        socket.sendBytes(frame.data(), static_cast<int>(frame.size()));
}

// tree.at needs the path to exist. Parameters are always described in full with identifier and
// traits; nodes and other elements carry only their identifier. A node with children lists just
// its direct children, each without its own, as one level of a directory answer.
Bytes EmberTestProvider::element(const Path& path, bool withChildren) const {
    const Entry& e = tree.at(path);
    if (e.parameter) return qualifiedParameter(path, &e.identifier, e.value, &e.traits);
    Bytes body = E::context(0, E::relativeOid(toOid(path)));
    appendBytes(body, E::context(1, E::set(E::context(0, E::utf8(e.identifier)))));
    // Other kinds are answered under their own tag and never list children.
    if (e.otherTag != 0) return E::application(e.otherTag, body);
    if (withChildren) {
        std::vector<Bytes> children;
        for (const Path& p : childrenOf(path)) children.push_back(element(p, false));
        appendBytes(body, E::context(2, GlowCodec::elementCollection(children)));
    }
    return E::application(GlowCodec::kQualifiedNode, body);
}

// Starts just past the path itself and stops at the first entry no longer below it, keeping
// entries exactly one level deeper. For {1} with {1,1}, {1,1,1} and {1,2} it returns {1,1} and
// {1,2}. For the empty path every entry is below it, so the scan covers the whole tree and returns
// the top-level paths.
std::vector<EmberTestProvider::Path> EmberTestProvider::childrenOf(const Path& path) const {
    std::vector<Path> out;
    for (auto it = tree.upper_bound(path); it != tree.end(); ++it) {
        const Path& p = it->first;
        if (p.size() <= path.size() || !std::equal(path.begin(), path.end(), p.begin())) break;
        if (p.size() == path.size() + 1) out.push_back(p);
    }
    return out;
}

// Called with the lock held.
void EmberTestProvider::tricklePerChild(std::vector<Bytes> children) {
    // The seed advances on every call, so successive answers come in different orders while a test
    // run repeats the same sequence.
    std::mt19937 random(shuffleSeed++);
    std::shuffle(children.begin(), children.end(), random);
    // Pauses are drawn from 0 to the set gap inclusive; each child becomes its own Glow root.
    std::uniform_int_distribution<int> gap(0, oneChildGapMs);
    for (auto& child : children) trickle.emplace_back(gap(random), GlowCodec::root({child}));
}

// Called with the lock held.
void EmberTestProvider::handle(const BerNode& root, std::vector<Bytes>& replies) {
    // Expects the root's first child to be the element collection and each wrapper's first child
    // an element; anything shorter is skipped.
    const BerNode* collection = root.children.empty() ? nullptr : &root.children[0];
    if (!collection) return;
    for (const auto& wrapper : collection->children) {
        if (wrapper.children.empty()) continue;
        const BerNode& el = wrapper.children[0];
        // A command at top level is counted and answered with the top-level elements whatever
        // command number it carries.
        if (el.is(BerNode::Application, GlowCodec::kCommand)) {
            ++directories;
            // Counted before the silence check, so unanswered requests still show in the count.
            if (silent) continue;
            std::vector<Bytes> top;
            for (const auto& p : childrenOf({})) top.push_back(element(p, false));
            if (oneChildGapMs >= 0) {
                tricklePerChild(top);
                continue;
            }
            replies.push_back(GlowCodec::root(top));
        } else if (el.is(BerNode::Application, GlowCodec::kQualifiedNode)) {
            const auto oid = GlowCodec::readPath(el);
            const Path path(oid.begin(), oid.end());
            int command = 0;
            // The command number sits three levels down inside context 2; a missing level leaves
            // it at 0.
            if (const BerNode* ch = el.contextChild(2); ch && !ch->children.empty() &&
                                                        !ch->children[0].children.empty() &&
                                                        !ch->children[0].children[0].children.empty()) {
                const BerNode& cmd = ch->children[0].children[0].children[0];
                if (const BerNode* num = cmd.contextChild(0); num && !num->children.empty())
                    command = static_cast<int>(BerDecoder::integer(num->children[0].value).value_or(0));
            }
            if (command == GlowCodec::kGetDirectory) ++directories;
            // Every Subscribe is appended, repeats included. The drop it may trigger takes effect
            // at serve's next loop check, after this read's replies have gone out.
            if (command == GlowCodec::kSubscribe) {
                subscribed.push_back(path);
                if (dropOnSubscribe) dropRequested = true;
            } else if (command == GlowCodec::kGetDirectory && !silent && !silentPaths.count(path) && tree.count(path)) {
                if (oneChildGapMs < 0) {
                    replies.push_back(GlowCodec::root({element(path, true)}));
                    continue;
                }
                std::vector<Bytes> children;
                for (const Path& p : childrenOf(path)) children.push_back(element(p, false));
                tricklePerChild(children);
            }
        } else if (el.is(BerNode::Application, GlowCodec::kQualifiedParameter)) {
            // Every set is recorded, even at an unknown path; only a known path is updated and
            // echoed back as a value-only parameter.
            const GlowParameter p = GlowCodec::readQualifiedParameter(el);
            const Path path(p.path.begin(), p.path.end());
            sets[path] = p.value;
            setLog[path].emplace_back(std::chrono::steady_clock::now(), p.value);
            if (tree.count(path)) {
                tree[path].value = p.value;
                replies.push_back(GlowCodec::root({qualifiedParameter(path, nullptr, p.value)}));
            }
        }
    }
}
