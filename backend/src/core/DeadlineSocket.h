#pragma once

#include "core/Clock.h"
#include "core/HttpServerLoad.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <memory>

// A connection's socket whose reads end at the deadline of the request under way
// (head and body together), however often the peer sends a byte, and whose sends
// end at the deadline of the answer: kSendTimeout from its first byte, or from a
// send that starts later (a stream's next event). Once the server stops, both end
// by its stop deadline at the latest. Poco's own timeouts are per call and would
// let a peer that takes a byte now and then hold the thread for ever.
class DeadlineSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    static constexpr Clock::Micros kSendTimeout = std::chrono::seconds(10);

    DeadlineSocketImpl(poco_socket_t fd, std::shared_ptr<HttpServerLoad> load, std::shared_ptr<void> ticket,
                       Clock& clock);

    // A request starts: its reads end at `deadline`, and the next send starts an answer.
    void arm(Clock::Micros deadline) {
        until.store(deadline);
        answerUntil.store(Clock::kNoDeadline);
    }
    void disarm() { until.store(Clock::kNoDeadline); }
    Clock::Micros requestDeadline() const { return until.load(); }
    // A send failed or ran out of time: the answer is cut, the connection must end
    // (an ostream over it swallows the exception).
    bool broken() const { return failed.load(); }
    // Counted by HttpServerLoad::queued as waiting for a thread.
    bool countedWaiting = false;

    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    // A WebSocket sets its own window for each frame.
    void setSendTimeout(const Poco::Timespan& timeout) override;

private:
    // Waits for `events` until the deadline (or the stop's); false when it passed.
    bool ready(short events, Clock::Micros deadline);

    std::shared_ptr<HttpServerLoad> load;
    std::shared_ptr<void> ticket;
    Clock& clock;
    std::atomic<Clock::Micros> until{Clock::kNoDeadline};
    std::atomic<Clock::Micros> answerUntil{Clock::kNoDeadline};
    std::atomic<Clock::Micros> sendWindow{kSendTimeout};
    std::atomic<bool> failed{false};
};

// The deadline of the request `request` is under way on, when its server keeps one.
Clock::Micros requestDeadline(Poco::Net::HTTPServerRequest& request);
