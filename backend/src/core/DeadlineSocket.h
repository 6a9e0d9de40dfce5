#pragma once

#include "core/Clock.h"
#include "core/HttpFraming.h"
#include "core/HttpServerLoad.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <memory>
#include <string>

// A request its framing refused: to be answered with `status`, and the connection closed.
class MalformedRequest : public Poco::Net::MessageException {
public:
    explicit MalformedRequest(int status_) : Poco::Net::MessageException("malformed request"), status(status_) {}
    const int status;
};

// A connection's socket whose reads end at the deadline of the request under way
// (head and body together), however often the peer sends a byte, and whose sends
// each end when the peer has taken nothing for a whole send window (kSendTimeout, or
// the WebSocket's): a stream's next event or frame gets its own window, and a reader
// slow for a moment is not cut. Once the server stops, both end by its stop deadline
// at the latest. Reads go through the request's framing (RequestFraming): they end
// where the request ends (only a request that upgrades the connection reads on), take
// nothing of the next one, and a malformed request throws MalformedRequest before any
// of its bytes are handed on.
class DeadlineSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    static constexpr Clock::Micros kSendTimeout = std::chrono::seconds(10);

    DeadlineSocketImpl(poco_socket_t fd, std::shared_ptr<HttpServerLoad> load, std::shared_ptr<void> ticket,
                       Clock& clock);

    // A request starts: its reads end at `deadline`.
    void arm(Clock::Micros deadline) { until.store(deadline); }
    void disarm() { until.store(Clock::kNoDeadline); }
    Clock::Micros requestDeadline() const { return until.load(); }
    // A later request on the connection reached the door (was there to read) at `at`.
    void arrived(Clock::Micros at) { arrival = at; }
    // When the request under way reached the door: the first, when its bytes reached this
    // machine, however long the connection then waited to be taken.
    Clock::Micros requestArrival() const { return arrival; }
    // A send failed or ran out of time: the answer is cut, the connection must end
    // (an ostream over it swallows the exception).
    bool broken() const { return failed.load(); }
    // What came of the request before the connection had a thread (its head, maybe its
    // body, as `framed` took them; `continued`: "100 Continue" went out for it): its reads
    // take it first. That request must be whole by `deadline`; it reached the door at `arrived`.
    void preread(std::string bytes, const RequestFraming& framed, bool continued, Clock::Micros deadline,
                 Clock::Micros arrived) {
        early = std::move(bytes);
        earlyAt = 0;
        framing = framed;
        continueSent = continued;
        earlyDeadline = deadline;
        arrival = arrived;
    }
    // The next request on the connection is read from here on.
    void nextRequest() {
        framing = RequestFraming();
        continueSent = false;
    }
    const RequestFraming& request() const { return framing; }
    // "100 Continue" went out for the request before it had a thread.
    bool continued() const { return continueSent; }
    // Reads and drops what is left of the request, at most `limit` bytes; false when it
    // did not end within them or could not be read.
    bool finishRequest(std::size_t limit);
    // The descriptor, which the socket no longer owns: its connection goes on elsewhere.
    int release();
    bool hasPreread() const { return earlyAt < early.size(); }
    Clock::Micros prereadDeadline() const { return earlyDeadline; }
    // The connection has shown the right its door asks for since its first request.
    void prove() { load->prove(ticket); }
    // Counted by HttpServerLoad::queued as waiting for a thread.
    bool countedWaiting = false;
    // Requests answered on the connection before it came to this thread.
    int requestsBefore = 0;

    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    // The head read before counts as come.
    bool poll(const Poco::Timespan& timeout, int mode) override;
    int available() override;
    // A WebSocket sets its own window for each frame.
    void setSendTimeout(const Poco::Timespan& timeout) override;

private:
    // Waits for `events` until the deadline (or the stop's); false when it passed.
    bool ready(short events, Clock::Micros deadline);

    std::shared_ptr<HttpServerLoad> load;
    std::shared_ptr<void> ticket;
    Clock& clock;
    std::atomic<Clock::Micros> until{Clock::kNoDeadline};
    std::atomic<Clock::Micros> sendWindow{kSendTimeout};
    std::atomic<bool> failed{false};
    std::string early;
    std::size_t earlyAt = 0;
    RequestFraming framing;
    bool continueSent = false;
    Clock::Micros earlyDeadline = Clock::kNoDeadline;
    Clock::Micros arrival = Clock::kNoDeadline;
};

// When `request` reached the door, when its server keeps that; else Clock::kNoDeadline.
Clock::Micros requestArrival(Poco::Net::HTTPServerRequest& request);
