/*
 * Carries out one fader, on or pfl command on a channel of a DHD or Ember+ core.
 * newConsoleCommandHandler picks the protocol from the route. handleRequest then checks that the
 * protocol's manager exists, that the stored core is of that kind and that its client is running.
 * It parses the body and lets readCommand check every value. apply hands the command to the client
 * and waits for the outcome, and answer turns that outcome into the HTTP status and JSON.
 */
#include "web/ConsoleCommands.h"

#include "console/ConnectionCause.h"
#include "console/DhdClient.h"
#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "console/EmberPlusClient.h"
#include "core/CoreKind.h"
#include "core/JsonAnswer.h"
#include "web/ConsoleAccess.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <optional>
#include <string>
#include <variant>

namespace {

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// One command as the body gives it; every value checked before any client sees it.
struct Command {
    // readCommand sets exactly one of db, on and pfl, according to the command name; apply picks
    // the setter by which one holds a value.
    int id = 0;
    std::optional<double> db;
    std::optional<bool> on;
    std::optional<bool> pfl;
};

// The checked command, or the error text for a 400.
std::variant<Command, std::string> readCommand(const std::string& name, const Object& body) {
    Command c;
    const auto id = faderIdValue(body);
    if (!id) return faderIdError();
    c.id = *id;
    // Any name other than "fader" or "on" is read as a pfl command, taken from the key "pfl1".
    if (name == "fader") {
        c.db = levelValue(body.get("db"));
        if (!c.db) return levelError("db");
    } else if (name == "on") {
        c.on = switchValue(body.get("on"));
        if (!c.on) return switchError("on");
    } else {
        c.pfl = switchValue(body.get("pfl1"));
        if (!c.pfl) return switchError("pfl1");
    }
    return c;
}

// The client's outcome for the command, together with any refusal text the session attached to it.
struct Result {
    ConsoleSession::Outcome outcome;
    std::string reason;  // of a refusal the outcome does not say
};

// Each waits, within about the command window, for what became of the command.
template <typename Client>
Result apply(Client& client, const Command& c) {
    // The tests are on whether each optional holds a value, not on its content, so on=false still
    // calls setOn(id, false).
    const auto ticket = c.db ? client.setFader(c.id, *c.db) : c.on ? client.setOn(c.id, *c.on) : client.setPfl(c.id, *c.pfl);
    const auto outcome = client.outcome(ticket);
    return {outcome, ConsoleSession::reason(ticket)};
}

// Success only for a command that went out in a live session.
void answer(const Result& result, HTTPServerResponse& response) {
    using Outcome = ConsoleSession::Outcome;
    // A refusal reason outranks the outcome and always answers 400.
    if (!result.reason.empty()) {
        sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, result.reason);
        return;
    }
    switch (result.outcome) {
        case Outcome::Sent:
            sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
            return;
        case Outcome::NoAnswer:
            sendJsonError(response, HTTPResponse::HTTP_GATEWAY_TIMEOUT, ConnectionCause::kNoAnswer);
            return;
        case Outcome::NoChannel:
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, "channel not found");
            return;
        case Outcome::Superseded:
            // Another caller's newer value for this control went in its place.
            sendJsonError(response, HTTPResponse::HTTP_CONFLICT, ConsoleSession::kSupersededText);
            return;
        // Offline leaves the switch and falls through to the 503 below, as does any outcome not
        // listed.
        case Outcome::Offline:
            break;
    }
    sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kCoreOffline);
}

class ApiConsoleCmdHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiConsoleCmdHandler(AppState state, std::string coreId, std::string command, bool dhd)
        : state(std::move(state)), coreId(std::move(coreId)), command(std::move(command)), dhd(dhd) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        // Without the protocol's manager there is no client to reach, so the answer is 503 rather
        // than 404.
        if (dhd ? !state.dhd : !state.ember) {
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                          dhd ? "dhd not available" : "ember not available");
            return;
        }
        // Only a core stored for this protocol is worked through it, whatever client
        // may still run under its id.
        const auto record = storedCore(state.settings, coreId);
        // A missing record (no settings store, or no such id) passes this test but leaves both
        // entries empty below, so it ends in "core not found".
        if (record && !isCoreKind(record->connMode, dhd ? CoreKind::Dhd : CoreKind::Ember)) {
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND,
                          dhd ? "core is not a DHD console" : "core is not an Ember+ provider");
            return;
        }
        // The manager is asked only when a record exists, so a client still running under an
        // unstored id is never used.
        const auto dhdEntry = dhd && record ? state.dhd->get(coreId) : DhdManager::Entry{};
        const auto emberEntry = !dhd && record ? state.ember->get(coreId) : EmberManager::Entry{};
        if (dhd ? !dhdEntry.client : !emberEntry.client) {
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, "core not found");
            return;
        }
        // Parse failures answer 400 with the exception's own text.
        Object::Ptr body;
        try {
            body = parseBody(request);
        } catch (const Poco::Exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
            return;
        } catch (const std::exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.what());
            return;
        }
        if (!body) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "empty body");
            return;
        }
        std::variant<Command, std::string> read;
        // Exceptions while reading the members become the error text and are answered like a
        // failed check.
        try {
            read = readCommand(command, *body);
        } catch (const Poco::Exception& e) {
            read = e.displayText();
        } catch (const std::exception& e) {
            read = std::string(e.what());
        }
        if (const auto* error = std::get_if<std::string>(&read)) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, *error);
            return;
        }
        const Command& checked = std::get<Command>(read);
        // The request thread blocks here until the client reports the outcome.
        answer(dhd ? apply(*dhdEntry.client, checked) : apply(*emberEntry.client, checked), response);
    }

private:
    AppState state;
    std::string coreId;
    std::string command;
    bool dhd;
};

}  // namespace

Poco::Net::HTTPRequestHandler* newConsoleCommandHandler(const Route& route, const AppState& state) {
    // Only ApiDhdCmd selects DHD; every other route is served through Ember+.
    return new ApiConsoleCmdHandler(state, route.coreId, route.command, route.handler == Handler::ApiDhdCmd);
}
