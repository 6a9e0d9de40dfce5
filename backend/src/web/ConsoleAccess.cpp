/*
 * Shared helpers for the console endpoints. They read fader ids, levels and switches from JSON
 * bodies, with error texts that match each check. They also look up a stored core, admit a live
 * stream after a login check, and build a callback that cuts a request's connection.
 */
#include "web/ConsoleAccess.h"

#include "console/FaderLevels.h"
#include "core/JsonAnswer.h"
#include "web/EndpointSupport.h"
#include "web/UiAuth.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <sstream>

std::optional<CoreRecord> storedCore(SettingsStore* settings, const std::string& coreId) {
    // Null settings, as when the store failed to open, give no core rather than failing.
    if (!settings) return std::nullopt;
    return settings->core(coreId);
}

std::optional<double> levelValue(const Poco::Dynamic::Var& value) { return FaderLevels::fromJson(value); }

std::optional<bool> switchValue(const Poco::Dynamic::Var& value) {
    // Only a JSON boolean counts; 1 or "true" gives no value, as switchError's wording says.
    if (!value.isBoolean()) return std::nullopt;
    return value.extract<bool>();
}

std::optional<int> faderIdValue(const Poco::JSON::Object& body) {
    const auto id = strictInt(body, "id");
    // For example, 3 gives 3, while -1, or anything strictInt rejects, gives nothing.
    if (!id || *id < 0) return std::nullopt;
    return id;
}

std::string faderIdError() { return "\"id\" must be an integer of 0 or more"; }

std::string levelError(const std::string& key) {
    std::ostringstream text;
    text << "\"" << key << "\" must be a level from " << FaderLevels::kMinDb << " to " << FaderLevels::kMaxDb
         << " dB";
    return text.str();
}

std::string switchError(const std::string& key) { return "\"" + key + "\" must be true or false"; }

std::unique_ptr<LiveStreams::Ticket> admitStream(LiveStreams& streams, const Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response) {
    // Loopback needs no login: its streams hold no session, and no session's end closes them.
    const std::string session = uiauth::clientIsLocal(request) ? std::string() : uiauth::sessionCookie(request);
    // A remote client needs a valid session. Its cookie goes with the ticket, so the stream is
    // tied to that session.
    if (!uiauth::clientIsLocal(request) && !uiauth::sessionValid(session)) {
        sendJsonError(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "login required");
        return nullptr;
    }
    auto ticket = streams.open(request.clientAddress().host(), session);
    // A null ticket means either shutdown or the open-stream limit; closing() tells which, and the
    // answer is already sent, so the caller only has to return.
    if (!ticket)
        sendJsonError(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                      streams.closing() ? "the service is shutting down" : "too many open streams");
    return ticket;
}

std::function<void()> connectionCutter(Poco::Net::HTTPServerRequest& request) {
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    // Gives an empty function when the request is not Poco's server implementation, so callers
    // must check it before calling.
    if (!served) return {};
    Poco::Net::StreamSocket socket = served->socket();
    // The closure keeps its own socket handle, so the cut still works after this function returns.
    // Shutting the socket down ends a blocked read or write on the connection.
    return [socket]() mutable {
        try {
            socket.shutdown();
        } catch (const Poco::Exception&) {
            // Already closed: nothing left to break.
        }
    };
}
