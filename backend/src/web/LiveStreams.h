#pragma once

#include "core/Clock.h"
#include "core/DoorShares.h"

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// The event streams and WebSocket bridges open on the web port. Each holds a thread of
// the server's pool for its whole life, so their number is bounded and shared out as the
// doors share their places (ShareLimits::of), so that hosts of the network never hold
// them all; and the service's shutdown ends them all before it destroys what they use.
// A stream opened on a login session ends with it (a logout, a password change, its age).
class LiveStreams : public std::enable_shared_from_this<LiveStreams> {
public:
    // One open stream's place, given back when it is destroyed. Destroy it before the
    // objects its close functions touch.
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // `wake` asks the stream to end (it must make the stream's wait return); `cut`
        // breaks its connection, for a stream stuck in a write. Either runs on the
        // closing thread; `wake` runs at once when the port is already closing.
        // When the stream's session ended, `wake` runs at once and `cut` kSessionEndGrace later.
        void onClose(std::function<void()> wake, std::function<void()> cut = {});
        bool closing() const;
        // True while the session the stream was opened on is held (always without one):
        // asked before the stream acts for it.
        bool sessionLive() const;
        // The stream was asked to end because its session ended.
        bool sessionEnded() const;

    private:
        friend class LiveStreams;
        Ticket(std::shared_ptr<LiveStreams> owner, std::shared_ptr<void> share, std::string session,
               Clock::Micros sessionEnd)
            : owner(std::move(owner)), share(std::move(share)), session(std::move(session)), endsAt(sessionEnd) {}

        std::shared_ptr<LiveStreams> owner;
        std::shared_ptr<void> share;
        const std::string session;
        const Clock::Micros endsAt;
        std::function<void()> wake;
        std::function<void()> cut;
        // Guarded by the owner's mutex.
        bool ended = false;
        bool cutDone = false;
        Clock::Micros cutAt{};
    };

    // A stream whose session ended may still write its last words this long before its
    // connection is broken.
    static constexpr std::chrono::milliseconds kSessionEndGrace{250};

    // How `limit` places are shared out, by the doors' usual rule. A browser holds one
    // stream (its live channel) however many tabs and consoles it shows, or one per tab
    // where it has no shared worker: one host's part (8 of 64) leaves room for several
    // browsers of one machine, and six hosts are needed to take every remote place.
    static ShareLimits shareLimits(std::size_t limit) { return ShareLimits::of(static_cast<int>(limit)); }

    explicit LiveStreams(std::size_t limit);
    ~LiveStreams();
    LiveStreams(const LiveStreams&) = delete;
    LiveStreams& operator=(const LiveStreams&) = delete;

    // A place for one more stream of `client`, opened on the login `session` (none when
    // empty); nothing when `limit` are open, when the share of remote addresses (or of this
    // one) is taken, when the port is closing, or when the session is not held.
    std::unique_ptr<Ticket> open(const Poco::Net::IPAddress& client, const std::string& session = {});
    std::size_t openCount() const;
    std::size_t limit() const { return maxOpen; }
    bool closing() const;

    // Refuses new streams, asks every open one to end and waits up to `grace`; then
    // breaks the connections of those still open and waits up to `grace` again.
    // True when none is left.
    bool closeAll(std::chrono::milliseconds grace);

    // For tests: runs on a console stream's or bridge's thread once it follows the
    // core and before it reads the core's current state, with the core id.
    std::function<void(const std::string& coreId)> beforeSnapshot;

private:
    bool _waitNoneOpen(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds grace);
    // Wakes the streams whose session has ended and breaks those past their grace; the
    // next time one is due. Caller holds the mutex.
    Clock::Micros _endSessions(Clock::Micros now);
    void _sessionsEnded();
    void _watchSessions();

    const std::size_t maxOpen;
    const std::shared_ptr<DoorShares> shares;
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::set<Ticket*> tickets;
    bool isClosing = false;
    // The watch of session ends, started with the first stream opened on a session.
    std::thread watcher;
    std::shared_ptr<void> sessionWatch;
    std::condition_variable watchWoken;
    bool watchDue = false;
    bool watchStopping = false;
};
