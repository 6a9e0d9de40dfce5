#include "web/EventStreams.h"

#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "web/ConsoleAccess.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <ostream>
#include <stdexcept>

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// A quiet bus gets a keep-alive comment this often; it is also how a browser that
// went away is found out.
constexpr int kKeepAliveMs = 1500;

void sendPlain(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& text) {
    response.setStatus(status);
    response.setContentType("text/plain");
    response.sendBuffer(text.data(), text.size());
}

// The body of a stream: each piece written and flushed at once. False once the
// browser is gone.
class EventWriter {
public:
    explicit EventWriter(HTTPServerResponse& response) {
        response.setStatus(HTTPResponse::HTTP_OK);
        response.setContentType("text/event-stream; charset=utf-8");
        response.set("Cache-Control", "no-cache");
        response.set("Connection", "keep-alive");
        response.set("X-Accel-Buffering", "no");
        response.setChunkedTransferEncoding(false);
        out = &response.send();
        ok = true;
        write("retry: 3000\n\n");
    }

    bool event(const std::string& line) { return line.empty() ? ping() : write("data: " + line + "\n\n"); }
    bool ping() { return write(":ping\n\n"); }
    bool good() const { return ok; }

private:
    bool write(const std::string& piece) {
        if (!ok) return false;
        try {
            out->write(piece.data(), static_cast<std::streamsize>(piece.size()));
            out->flush();
            ok = out->good();
        } catch (...) {
            ok = false;
        }
        return ok;
    }

    std::ostream* out = nullptr;
    bool ok = false;
};

// Subscribed to a bus until the stream ends; the shutdown's wake closes the subscription.
class Subscription {
public:
    explicit Subscription(std::shared_ptr<MidiEventBus> bus) : bus(std::move(bus)), sub(this->bus->subscribe()) {}
    ~Subscription() { bus->unsubscribe(sub); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Until the subscription is closed (the service stops, or the core's client is
    // gone) or the browser goes away.
    void forward(EventWriter& out) {
        while (out.good()) {
            const auto line = sub->pop(kKeepAliveMs);
            if (!line) return;
            out.event(*line);
        }
    }
    std::function<void()> closer() const {
        return [s = sub] { s->close(); };
    }

private:
    std::shared_ptr<MidiEventBus> bus;
    std::shared_ptr<MidiEventBus::Sub> sub;
};

// Follows a core's bus, then sends the kept state and faders lines and the live ones:
// a line published while the kept ones are read may come twice, but none is lost.
void streamCore(const std::string& coreId, const std::shared_ptr<MidiEventBus>& bus, LiveStreams& streams,
                LiveStreams::Ticket& ticket, HTTPServerRequest& request, HTTPServerResponse& response,
                const std::function<std::pair<std::string, std::string>()>& kept) {
    Subscription subscription(bus);
    ticket.onClose(subscription.closer(), connectionCutter(request));
    if (streams.beforeSnapshot) streams.beforeSnapshot(coreId);
    EventWriter out(response);
    const auto [stateLine, fadersLine] = kept();
    if (!stateLine.empty()) out.event(stateLine);
    if (!fadersLine.empty()) out.event(fadersLine);
    subscription.forward(out);
}

class ApiEventStreamHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiEventStreamHandler(AppState state) : state(std::move(state)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        auto ticket = admitStream(*state.streams, request, response);
        if (!ticket) return;
        if (!state.bus) {
            EventWriter out(response);
            return;
        }
        // The global bus lives as long as the service; the shutdown ends this stream first.
        std::shared_ptr<MidiEventBus> bus(state.bus, [](MidiEventBus*) {});
        Subscription subscription(bus);
        ticket->onClose(subscription.closer(), connectionCutter(request));
        EventWriter out(response);
        subscription.forward(out);
    }

private:
    AppState state;
};

class ApiConsoleStreamHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiConsoleStreamHandler(AppState state, std::string coreId, bool dhd)
        : state(std::move(state)), coreId(std::move(coreId)), dhd(dhd) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if ((dhd ? !state.dhd : !state.ember) || !state.settings) {
            sendPlain(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "");
            return;
        }
        const auto record = storedCore(state.settings, coreId);
        if (!record) {
            sendPlain(response, HTTPResponse::HTTP_GONE, "core no longer exists\n");
            return;
        }
        // A client of the other protocol would talk nonsense to that host, and a DHD
        // client would hand it the core's token.
        if (record->connMode != (dhd ? kDhdMode : kEmberMode)) {
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND,
                          dhd ? "core is not a DHD console" : "core is not an Ember+ provider");
            return;
        }
        if (record->host.empty()) {
            sendPlain(response, HTTPResponse::HTTP_BAD_REQUEST, "missing ip parameter\n");
            return;
        }
        auto ticket = admitStream(*state.streams, request, response);
        if (!ticket) return;

        std::shared_ptr<MidiEventBus> bus;
        try {
            bus = dhd ? state.dhd->getOrCreate(coreId, record->host, record->token).bus
                      : state.ember->getOrCreate(coreId, record->host).bus;
        } catch (const std::invalid_argument&) {
            sendPlain(response, HTTPResponse::HTTP_BAD_REQUEST, "missing ip parameter\n");
            return;
        }
        // A delete that came while the client was made found none to end: this stream ends
        // it. (A delete removes the record before the clients, so one of the two sees the other.)
        if (!storedCore(state.settings, coreId)) {
            if (dhd)
                state.dhd->remove(coreId);
            else
                state.ember->remove(coreId);
            sendPlain(response, HTTPResponse::HTTP_GONE, "core no longer exists\n");
            return;
        }
        streamCore(coreId, bus, *state.streams, *ticket, request, response, [this] {
            return dhd ? state.dhd->lastSnapshot(coreId) : state.ember->lastSnapshot(coreId);
        });
    }

private:
    AppState state;
    std::string coreId;
    bool dhd;
};

}  // namespace

Poco::Net::HTTPRequestHandler* newEventStreamHandler(const Route& route, const AppState& state) {
    switch (route.handler) {
    case Handler::ApiEventStream: return new ApiEventStreamHandler(state);
    case Handler::ApiDhdStream: return new ApiConsoleStreamHandler(state, route.coreId, true);
    case Handler::ApiEmberStream: return new ApiConsoleStreamHandler(state, route.coreId, false);
    default: return nullptr;
    }
}
