/*
 * Answers a MIDI event poll. readQuery takes port and since from the query string. selectEvents
 * picks the buffered events of one USB input, of one RTP-MIDI virtual port, or of every source
 * merged by time. handleRequest writes each event as a JSON object with its bytes as numbers.
 */
#include "web/EventsHandler.h"

#include "core/JsonAnswer.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "rtp/RtpMidiServer.h"
#include "web/EndpointSupport.h"

#include <algorithm>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

struct EventsQuery {
    // Stays -1 unless the query names a port, and selectEvents then merges every source.
    int port = -1;
    std::int64_t since = 0;
};

// A value that cannot be read ends the reading: what came before it still holds.
EventsQuery readQuery(const HTTPServerRequest& request) {
    EventsQuery query;
    const auto params = queryParameters(request);
    if (!params) return query;
    for (const auto& [name, value] : *params) {
        // An empty value is skipped and reading goes on, unlike an unreadable one, which stops the
        // loop.
        if (value.empty()) continue;
        if (name == "port") {
            const auto port = leadingInt(value);
            if (!port) break;
            query.port = *port;
        } else if (name == "since") {
            const auto since = leadingInt64(value);
            if (!since) break;
            query.since = *since;
        }
    }
    return query;
}

std::vector<UsbMidiEvent> selectEvents(const AppState& state, const EventsQuery& query) {
    // Ports from kFirstVirtualPort go to the first RTP server that owns them; a port no server
    // owns yields no events and never falls back to USB.
    if (query.port >= MidiRouter::kFirstVirtualPort) {
        for (RtpMidiServer* server : state.rtpServers)
            if (server && server->ownsPort(query.port)) return server->recentEvents(query.port, query.since);
        return {};
    }
    if (query.port >= 0)
        return state.usb ? state.usb->recentEvents(query.port, query.since) : std::vector<UsbMidiEvent>{};

    std::vector<UsbMidiEvent> events;
    if (state.usb) events = state.usb->allRecentEvents(query.since);
    for (RtpMidiServer* server : state.rtpServers) {
        if (!server) continue;
        auto more = server->allRecentEvents(query.since);
        events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Stable, so events with equal ms keep their order: USB first, then each server in list order.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return events;
}

}  // namespace

void ApiEventsHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::JSON::Array list;
    for (const UsbMidiEvent& e : selectEvents(state, readQuery(request))) {
        Poco::JSON::Array bytes;
        for (unsigned char b : e.bytes) bytes.add(static_cast<int>(b));
        Poco::JSON::Object entry;
        entry.set("bytes", bytes);
        entry.set("ms", static_cast<Poco::Int64>(e.ms));
        entry.set("name", e.name);
        entry.set("port", e.port);
        list.add(entry);
    }
    sendJson(response, HTTPResponse::HTTP_OK, toJson(list));
}
