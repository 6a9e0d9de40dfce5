#include "web/EventStreams.h"

#include "console/CoreClients.h"
#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/CoreKind.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "web/ConsoleAccess.h"
#include "web/EventWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <ostream>
#include <stdexcept>

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

void sendPlain(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& text) {
    response.setStatus(status);
    response.setContentType("text/plain");
    response.sendBuffer(text.data(), text.size());
}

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
            const auto line = sub->pop(kStreamKeepAliveMs);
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
    if (ticket.sessionEnded()) out.sessionEnded();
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
        if (ticket->sessionEnded()) out.sessionEnded();
    }

private:
    AppState state;
};

class ApiConsoleStreamHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiConsoleStreamHandler(AppState state, std::string coreId, bool dhd)
        : state(std::move(state)), coreId(std::move(coreId)), dhd(dhd) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        std::unique_ptr<LiveStreams::Ticket> ticket;
        const auto followed = followConsoleCore(state, coreId, dhd, response, [&] {
            ticket = admitStream(*state.streams, request, response);
            return ticket != nullptr;
        });
        if (!followed) return;
        const auto& bus = followed->bus;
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

std::optional<FollowedCore> followConsoleCore(const AppState& state, const std::string& coreId, bool dhd,
                                              HTTPServerResponse& response, const std::function<bool()>& admit) {
    if ((dhd ? !state.dhd : !state.ember) || !state.settings) {
        sendPlain(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "");
        return std::nullopt;
    }
    const auto record = storedCore(state.settings, coreId);
    if (!record) {
        sendPlain(response, HTTPResponse::HTTP_GONE, "core no longer exists\n");
        return std::nullopt;
    }
    // A client of the other protocol would talk nonsense to that host, and a DHD
    // client would hand it the core's token.
    if (!isCoreKind(record->connMode, dhd ? CoreKind::Dhd : CoreKind::Ember)) {
        sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND,
                      dhd ? "core is not a DHD console" : "core is not an Ember+ provider");
        return std::nullopt;
    }
    if (record->host.empty()) {
        sendPlain(response, HTTPResponse::HTTP_BAD_REQUEST, "missing ip parameter\n");
        return std::nullopt;
    }
    if (admit && !admit()) return std::nullopt;

    // The client the stored record names: its saves make, replace and end it (CoreClients),
    // and one not made yet is made from the record stored now, never from the one read above.
    followStoredCore(*state.settings, state.dhd, state.ember, coreId);
    FollowedCore followed;
    if (dhd) {
        followed.bus = state.dhd->get(coreId).bus;
    } else {
        auto entry = state.ember->get(coreId);
        followed.bus = entry.bus;
        followed.emberClient = entry.client;
    }
    if (!followed.bus) {
        // Deleted or changed meanwhile, or a host nobody can dial.
        const auto now = storedCore(state.settings, coreId);
        if (!now)
            sendPlain(response, HTTPResponse::HTTP_GONE, "core no longer exists\n");
        else if (now->connMode != record->connMode)
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND,
                          dhd ? "core is not a DHD console" : "core is not an Ember+ provider");
        else
            sendPlain(response, HTTPResponse::HTTP_BAD_REQUEST, "missing ip parameter\n");
        return std::nullopt;
    }
    return followed;
}

Poco::Net::HTTPRequestHandler* newEventStreamHandler(const Route& route, const AppState& state) {
    switch (route.handler) {
    case Handler::ApiEventStream: return new ApiEventStreamHandler(state);
    case Handler::ApiDhdStream: return new ApiConsoleStreamHandler(state, route.coreId, true);
    case Handler::ApiEmberStream: return new ApiConsoleStreamHandler(state, route.coreId, false);
    default: return nullptr;
    }
}
